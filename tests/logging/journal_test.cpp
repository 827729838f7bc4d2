// Whether a descriptor is the stream JOURNAL_STREAM names: only the exact device and inode, in the
// exact form, count.
#include "logging/journal.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// With device 5 and inode 70, only "5:70" counts; "5:71", "6:70", "5:70x", "570", ":70", "5:" and
// the empty string do not.
TEST(JournalStream, OnlyTheDeviceAndInodeOfTheDescriptorInDecimalCount) {
  char path[] = "/tmp/rc-journal-XXXXXX";
  // The file is unlinked at once, yet fstat still answers through the open descriptor, and nothing
  // is left in /tmp.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  struct Case {
    std::string value;
    bool journal;
  };
  const Case cases[] = {
      {dev + ":" + ino, true},
      {dev + ":" + std::to_string(st.st_ino + 1), false},
      {std::to_string(st.st_dev + 1) + ":" + ino, false},
      {dev + ":" + ino + "x", false},
      {dev + ino, false},
      {":" + ino, false},
      {dev + ":", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::IsJournalStream(fd, c.value.c_str()), c.journal) << c.value;
  // Null is what getenv gives for an unset variable.
  EXPECT_FALSE(logging::IsJournalStream(fd, nullptr));
  // The text is right here, but -1 is no open descriptor.
  EXPECT_FALSE(logging::IsJournalStream(-1, (dev + ":" + ino).c_str()));
  ::close(fd);
}

}  // namespace
