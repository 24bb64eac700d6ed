#include <gtest/gtest.h>
TEST(Manifest, Placeholder) {}
