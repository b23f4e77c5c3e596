// Reading a password from a file: the whole content, warnings, growth beyond the reported size.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "temp_dir.h"
#include "vds/util.h"

namespace {

class PasswordFile : public ::testing::Test {
 protected:
  std::string Write(const std::string &name, const std::string &content, mode_t mode) {
    std::string path = dir_ / name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    close(fd);
    chmod(path.c_str(), mode);
    return path;
  }

  vds_test::TempDir dir_;
};

struct ContentCase {
  const char *name;
  std::string content;
};

class PasswordFileContent : public PasswordFile,
                            public ::testing::WithParamInterface<ContentCase> {};

TEST_P(PasswordFileContent, IsReadWholeWithNothingStripped) {
  const auto &c = GetParam();
  std::string path = Write("pw", c.content, 0600);
  berval out{};
  testing::internal::CaptureStderr();
  ASSERT_EQ(lutil_get_filed_password(path.c_str(), &out), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(std::string(out.bv_val, out.bv_len), c.content);
  EXPECT_EQ(out.bv_val[out.bv_len], '\0');
  ber_memfree(out.bv_val);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PasswordFileContent,
    ::testing::Values(ContentCase{"TrailingNewline", "secret\n"},
                      ContentCase{"NoNewline", "secret"},
                      ContentCase{"Empty", ""},
                      ContentCase{"InnerBlanksAndLines", " two words \nsecond line\n"},
                      ContentCase{"ExactlyOneBuffer", std::string(4096, 'x')},
                      ContentCase{"LargerThanTheFirstBuffer", std::string(9000, 'y')}),
    [](const auto &info) { return info.param.name; });

TEST_F(PasswordFile, PublicModeDrawsAWarningAndIsStillRead) {
  std::string path = Write("public", "pw\n", 0644);
  berval out{};
  testing::internal::CaptureStderr();
  ASSERT_EQ(lutil_get_filed_password(path.c_str(), &out), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: Password file " + path + " is publicly readable/writeable\n");
  EXPECT_EQ(std::string(out.bv_val, out.bv_len), "pw\n");
  ber_memfree(out.bv_val);
}

TEST_F(PasswordFile, MissingFileFailsAndLeavesTheOutputAlone) {
  char marker[] = "untouched";
  berval out{sizeof marker - 1, marker};
  std::string path = dir_ / "missing";
  testing::internal::CaptureStderr();
  EXPECT_EQ(lutil_get_filed_password(path.c_str(), &out), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), path + ": No such file or directory\n");
  EXPECT_EQ(out.bv_val, marker);
}

TEST_F(PasswordFile, StreamWithoutASizeIsReadToTheEnd) {
  // A pipe reports size 0: the reader must grow its buffer as the bytes arrive.
  std::string path = dir_ / "fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::string content(20000, 'z');
  content += "\n";
  std::thread writer([&] {
    int fd = open(path.c_str(), O_WRONLY);
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = write(fd, content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  });
  berval out{};
  EXPECT_EQ(lutil_get_filed_password(path.c_str(), &out), 0);
  writer.join();
  EXPECT_EQ(std::string(out.bv_val, out.bv_len), content);
  ber_memfree(out.bv_val);
}

}  // namespace
