#!/usr/bin/env bash
# A trust profile in the wrong form stops the build's configuration with a
# message that names the problem; a good one passes.
# usage: trust_profile_test.sh <source dir> <good profile.json>
set -u
src=$1
good=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

check() { # name, expected message fragment ("" = must pass), jq-free edit as python
  local name=$1 expect=$2 edit=$3
  python3 -c "import json,sys; p=json.load(open(sys.argv[1])); $edit; json.dump(p, open(sys.argv[2],'w'))" "$good" "$work/p.json"
  out=$(cmake -DPROFILE="$work/p.json" -P "$src/cmake/check-trust-profile.cmake" 2>&1)
  rc=$?
  out=$(tr -s ' \n' '  ' <<<"$out")  # CMake wraps long messages
  if [ -z "$expect" ]; then
    if [ $rc -ne 0 ]; then echo "FAIL $name: rejected: $out"; failures=$((failures+1)); fi
  elif [ $rc -eq 0 ] || ! grep -qF -- "$expect" <<<"$out"; then
    echo "FAIL $name: expected '$expect', got rc=$rc: $out"; failures=$((failures+1))
  fi
}

check "good profile" "" "pass"
check "upper-case hex accepted" "" "p['server_public_key']=p['server_public_key'].upper()"
check "missing key" 'missing or unreadable "server_public_key"' "del p['server_public_key']"
check "short fingerprint" '"pinned_cert_sha256" must be 64 hexadecimal characters (found 63' "p['pinned_cert_sha256']=p['pinned_cert_sha256'][:63]"
check "not hex" '"server_public_key" must be hexadecimal' "p['server_public_key']='g'*64"
check "plain http" '"server_base_url" must be an https URL' "p['server_base_url']='http://127.0.0.1:8443/authapi'"
check "wrong path" '"server_base_url" must be an https URL' "p['server_base_url']='https://127.0.0.1:8443/api'"
check "trailing slash" '"server_base_url" must be an https URL' "p['server_base_url']='https://127.0.0.1:8443/authapi/'"
check "three fonts" '"fonts" must be a list of exactly four entries' "p['fonts']=p['fonts'][:3]"
check "font renamed" 'fonts[3].file must be "ib_zh.ttf"' "p['fonts'][3]['file']='zh.ttf'"
check "font size zero" 'fonts[0].size must be a whole number' "p['fonts'][0]['size']=0"
check "font digest short" '"fonts[1].sha256" must be 64 hexadecimal characters' "p['fonts'][1]['sha256']='ab'"

# A real configure with a bad profile stops before generating anything.
python3 -c "import json,sys; p=json.load(open(sys.argv[1])); p['server_base_url']='http://x/authapi'; json.dump(p, open(sys.argv[2],'w'))" "$good" "$work/bad.json"
out=$(cmake -S "$src" -B "$work/build" -DKELO_BUILD_TESTS=OFF -DKELO_TRUST_PROFILE="$work/bad.json" 2>&1)
rc=$?
out=$(tr -s ' \n' '  ' <<<"$out")
if [ $rc -eq 0 ] || ! grep -qF '"server_base_url" must be an https URL' <<<"$out"; then
  echo "FAIL configure with bad profile: $out"; failures=$((failures+1))
fi

[ $failures -eq 0 ] && echo "all trust profile checks passed"
exit $failures
