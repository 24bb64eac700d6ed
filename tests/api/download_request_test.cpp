// The download request: the ticket's identity URL, the GET with or without a
// Range, which statuses are answers, and which validators are kept.
#include <gtest/gtest.h>

#include "api/download_request.hpp"
#include "api_fixture.hpp"
#include "support/read_all.hpp"

namespace kelo::test {
namespace {

// The first half has lower-case hex letters and the second upper-case ones, so both have to pass
// the format check and reach the server unchanged.
const std::string TICKET = "00112233445566778899aabbccddeeffFFEEDDCCBBAA99887766554433221100";
constexpr std::string_view BAD_TICKET = "下载票据格式无效，请重新登录";

class DownloadRequestTest : public ApiServerTest {
 protected:
  DownloadRequestTest() {
    // Counting up makes the text differ from place to place, so a body that starts at a wrong
    // offset does not compare equal. The loop ends after "51851;" at 300,002 bytes, the first size
    // not below 300,000.
    for (int i = 0; content.size() < 300'000; ++i) content += std::to_string(i) + ";";
  }

  // Serves `content`, honouring "bytes=N-" ranges, with the given validators.
  void serve(HeaderList validators) {
    // The handler runs after serve() has returned, so it holds its own copy of the validators.
    server.handle("GET", "/authapi/api/download", [this, validators](const RecordedRequest& request) {
      Reply reply;
      reply.headers = validators;
      reply.body = content;
      if (auto range = request.header("Range"); range && range->starts_with("bytes=")) {
        // stoul stops at the dash, so "bytes=123456-" gives 123456. With 300,002 bytes of content
        // the answer then says "bytes 123456-300001/300002"; the last position is inclusive, hence
        // size minus one.
        const std::size_t from = std::stoul(range->substr(6));
        reply.status = 206;
        reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                        std::to_string(content.size() - 1) + "/" +
                                                        std::to_string(content.size()));
        reply.body = content.substr(from);
      }
      return reply;
    });
  }

  std::string content;
};

TEST_F(DownloadRequestTest, IdentityUrl) {
  EXPECT_EQ(download_url(*client, TICKET), server.origin() + "/authapi/api/download?dl=" + TICKET);
  // In turn: 63 digits, 65 digits, the right length with one character that is no hex digit, and
  // nothing at all.
  for (const std::string& bad : {TICKET.substr(1), TICKET + "0", "g" + TICKET.substr(1), std::string()}) {
    EXPECT_EQ(download_url(*client, bad), std::unexpected(std::string(BAD_TICKET))) << bad;
  }
}

TEST_F(DownloadRequestTest, WholeFileWithoutRange) {
  serve({{"ETag", "W/\"abc def\""}, {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}});
  auto response = request_download(*client, TICKET, 0);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->etag, "W/\"abc def\"");
  EXPECT_EQ(response->last_modified, "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(read_all(response->body), content);

  const auto request = server.requests().back();
  EXPECT_EQ(request.request_line, "GET /authapi/api/download?dl=" + TICKET + " HTTP/1.1");
  // Offset 0 must send no Range at all; "bytes=0-" would make the handler answer 206 instead of
  // 200.
  EXPECT_FALSE(request.header("Range"));
  EXPECT_FALSE(request.header("If-Range"));
}

TEST_F(DownloadRequestTest, ResumesWithAnOpenRange) {
  serve({});
  auto response = request_download(*client, TICKET, 123'456);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 206);
  EXPECT_FALSE(response->etag);
  EXPECT_FALSE(response->last_modified);
  EXPECT_EQ(read_all(response->body), content.substr(123'456));
  const auto request = server.requests().back();
  EXPECT_EQ(request.header("Range"), "bytes=123456-");
  EXPECT_FALSE(request.header("If-Range"));
}

TEST_F(DownloadRequestTest, ValidatorsOnlyOfVisibleAsciiAndTabs) {
  // The two bytes after "caf" lie outside ASCII. That drops the ETag without failing the request
  // or touching the other validator.
  serve({{"ETag", "\"caf\xC3\xA9\""}, {"Last-Modified", "Wed,\t21 Oct 2015 07:28:00 GMT"}});
  auto response = request_download(*client, TICKET, 0);
  ASSERT_TRUE(response) << response.error();
  EXPECT_FALSE(response->etag);
  EXPECT_EQ(response->last_modified, "Wed,\t21 Oct 2015 07:28:00 GMT");
}

TEST_F(DownloadRequestTest, Failures) {
  EXPECT_EQ(request_download(*client, TICKET.substr(2), 0).error(), BAD_TICKET);
  // This check has to come before the cases below, which do reach the server: a malformed ticket
  // is refused without sending anything.
  EXPECT_TRUE(server.requests().empty());

  for (const int status : {404, 416, 302, 500}) {
    Reply reply;
    reply.status = status;
    reply.body = "no";
    server.reply("GET", "/authapi/api/download", reply);
    EXPECT_EQ(request_download(*client, TICKET, 10).error(), "下载失败: HTTP " + std::to_string(status));
  }

  const auto wrong_pin = client_for(trust_for(server, std::string(64, 'f')));
  EXPECT_EQ(request_download(*wrong_pin, TICKET, 0).error(), "下载失败: cert fingerprint mismatch");

  Reply cut;
  cut.body = content;
  // The cut falls in the body, so request_download still succeeds and the loss shows up while
  // reading: 1000 bytes, then an error text.
  cut.cut_after = 1000;
  server.reply("GET", "/authapi/api/download", cut);
  auto response = request_download(*client, TICKET, 0);
  ASSERT_TRUE(response) << response.error();
  std::string error;
  EXPECT_EQ(read_all(response->body, &error), content.substr(0, 1000));
  EXPECT_NE(error, "");
}

}  // namespace
}  // namespace kelo::test
