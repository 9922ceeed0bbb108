#include "file_limit.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace rvpn {
namespace {

TEST(FileLimit, TheSoftLimitRisesToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max > 256) {
    limit.rlim_cur = 256;  // as low as a session may start a program
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  EXPECT_TRUE(raise_open_file_limit());
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, now.rlim_max);
  EXPECT_TRUE(raise_open_file_limit()) << "raising it again changes nothing";
}

}  // namespace
}  // namespace rvpn
