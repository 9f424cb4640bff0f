// The data-logging kit stand-in: start clears the model's error text and
// succeeds; stop writes nothing and leaves files it did not make alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/rt_logging.h"

namespace {

TEST(Logging, StartClearsTheErrorTextAndSucceeds) {
  rt_DataLoggingInfo info{};
  info.timeVariableName = "tout";
  const char *errorText = "left over";
  EXPECT_EQ(rt_StartDataLogging(&info, 5.0, 0.01, &errorText), nullptr);
  EXPECT_EQ(errorText, nullptr);
  EXPECT_STREQ(info.timeVariableName, "tout");  // the record is the model's own
}

TEST(Logging, StopWritesNothingAndRemovesNothing) {
  const char *tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/vq_logging_XXXXXX";
  std::string templ = path;
  int fd = mkstemp(templ.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "keep", 4), 4);
  close(fd);

  rt_DataLoggingInfo info{};
  const char *errorText = nullptr;
  ASSERT_EQ(rt_StartDataLogging(&info, -1.0, 0.01, &errorText), nullptr);
  rt_StopDataLogging(templ.c_str(), &info);  // a file of that name exists already
  FILE *f = std::fopen(templ.c_str(), "rb");
  ASSERT_NE(f, nullptr) << "the stop call removed a file it did not make";
  char buf[8] = {0};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 4u);
  EXPECT_STREQ(buf, "keep");
  std::fclose(f);
  std::remove(templ.c_str());

  // No file appears for a name that did not exist.
  const std::string absent = templ + ".mat";
  rt_StopDataLogging(absent.c_str(), &info);
  EXPECT_EQ(access(absent.c_str(), F_OK), -1);
}

}  // namespace
