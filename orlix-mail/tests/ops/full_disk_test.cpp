// A data folder on a disk with no room left: every message opens from the bytes fetched, the
// account's line says the disk is full and names the folder, and caching resumes once there is
// room. The disk is a 16 MB tmpfs in a user and mount namespace of the test's own: the test runs
// itself again inside one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ops/mail_fixture.hpp"
#include "orlix_mail_testing/dovecot.hpp"  // run_output

using namespace orlix_mail;
using namespace orlix_mail::service;
using orlix_mail::ops_testing::MailOps;

namespace {

constexpr const char* kInside = "ORLIX_TEST_SMALL_DISK";

class FullDisk : public MailOps {
 protected:
  void SetUp() override {
    const char* disk = std::getenv(kInside);
    if (!disk) return;  // the outer run only starts the inner one
    small_disk = disk;
    data_folder = small_disk / "data";
    MailOps::SetUp();
  }
  std::filesystem::path small_disk;
};

std::string raw_message(std::uint32_t uid) {
  return "Message-ID: <m" + std::to_string(uid) + "@x>\r\nSubject: s\r\n\r\n" +
         std::string(20000, 'a' + static_cast<char>(uid % 26)) + "\r\n";
}

TEST_F(FullDisk, EveryMessageOpensAndCachingResumesOnceThereIsRoom) {
  if (small_disk.empty()) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string probe =
        orlix_test::run_output("unshare --user --map-root-user --mount true 2>&1; echo rc=$?");
    if (probe.find("rc=0") == std::string::npos)
      GTEST_SKIP() << "this kernel refuses a user and mount namespace: " << probe;
    const orlix_test::TempDir mount_point("orlix-small-disk");
    const std::string inner = orlix_test::run_output(
        "unshare --user --map-root-user --mount sh -c 'mount -t tmpfs -o size=16m tmpfs \"$0\" "
        "&& " +
        std::string(kInside) + "=\"$0\" exec \"$1\" --gtest_filter=FullDisk.*' " +
        mount_point.path.string() + " " + self + " 2>&1; echo rc=$?");
    EXPECT_NE(inner.find("[  PASSED  ] 1 test."), std::string::npos) << inner;
    EXPECT_NE(inner.find("rc=0"), std::string::npos) << inner;
    return;
  }

  const std::string a = add("bob@x.org");
  settle(a);
  std::vector<std::string> ids;
  for (std::uint32_t uid = 1; uid <= 300; ++uid) {
    ids.push_back(put(a, "INBOX", uid, "inbox"));
    peer->hold("INBOX", uid, raw_message(uid));
  }
  // Room for a few of the 6 MB opened, and a file to free later.
  const auto left = std::filesystem::space(small_disk).available;
  ASSERT_GT(left, 400'000u);
  std::ofstream(small_disk / "filler", std::ios::binary)
      << std::string(static_cast<std::size_t>(left - 300'000), 'f');
  ::testing::internal::CaptureStderr();
  int cached = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto m = mail->message(ids[i]);
    ASSERT_TRUE(m) << ids[i] << ": " << m.error();
    EXPECT_NE(m->text.value_or("").find(std::string(100, 'a' + static_cast<char>((i + 1) % 26))),
              std::string::npos);
    auto raw = in_store([&](store::Store& s) {
      return s.raw(store::split_id(ids[i])->folder, store::split_id(ids[i])->uid);
    });
    ASSERT_TRUE(raw) << raw.error();
    cached += raw->has_value();
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_GT(cached, 0);
  ASSERT_LT(cached, static_cast<int>(ids.size())) << "the disk never filled";
  EXPECT_NE(said.find("There is no room left on the disk"), std::string::npos) << said;
  auto st = mail->state();
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->accounts.at(0).error, "There is no room left on the disk that holds your mail (" +
                                          data_folder->string() +
                                          "). Free some space; nothing was lost.");

  // Room made: the next open of one not cached keeps it.
  std::filesystem::remove(small_disk / "filler");
  const std::string& last = ids.back();
  ASSERT_TRUE(mail->message(last));
  auto raw = in_store([&](store::Store& s) {
    return s.raw(store::split_id(last)->folder, store::split_id(last)->uid);
  });
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_TRUE(raw->has_value());
}

}  // namespace
