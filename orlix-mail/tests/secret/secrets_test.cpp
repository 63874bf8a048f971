/*
 * Tests the private password file and the way Secrets chooses between it and a keyring, using an
 * in-memory keyring whose failures are queued by the test. A typical test queues a fault, calls
 * Secrets, then compares the result, the keyring's items, the exact bytes of the file and the text
 * on stderr. Two kinds of fault matter throughout: after a refusal the keyring stays in use, while
 * an unavailable keyring is left out from then on and the file takes over.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

#include "orlix_mail/secret.hpp"
#include "orlix_testing/scoped_env.hpp"
#include "orlix_testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace orlix_mail;
using secret::Fault;
using secret::FaultKind;

namespace {

// The message of a fault comes back in parentheses in the texts expected below, as in "no system
// keyring (no bus)".
const Fault kGone{FaultKind::Unavailable, "no bus"};
const Fault kLocked{FaultKind::Refused, "the keyring is locked"};

// A keyring with scripted faults; without one queued it behaves as a working keyring.
class FakeKeyring final : public secret::Store {
 public:
  // Tests also fill and read this directly, which leaves no entry in calls.
  std::map<std::string, std::string> items;
  std::deque<Fault> faults;  // next faults, any operation
  // Written before a fault is taken, so a call that fails is counted as well.
  std::vector<std::string> calls;

  Result<std::optional<std::string>, Fault> get(const std::string& key) override {
    calls.push_back("get " + key);
    if (auto f = next()) return fail_with(*f);
    auto it = items.find(key);
    // An unknown key is a success with an empty optional, not a fault.
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void, Fault> put(const std::string& key, const std::string& s) override {
    calls.push_back("put " + key);
    if (auto f = next()) return fail_with(*f);
    items[key] = s;
    return {};
  }
  Result<void, Fault> remove(const std::string& key) override {
    calls.push_back("remove " + key);
    if (auto f = next()) return fail_with(*f);
    // Erasing an absent key does nothing, so removing a missing item succeeds.
    items.erase(key);
    return {};
  }

 private:
  // Hands out one queued fault per operation, oldest first. A single queued fault therefore hits
  // just the next keyring call, and the one after it works again.
  std::optional<Fault> next() {
    if (faults.empty()) return std::nullopt;
    Fault f = faults.front();
    faults.pop_front();
    return f;
  }
};

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.empty());
    keyring = std::make_shared<FakeKeyring>();
  }

  std::string file_text() {
    std::ifstream in(dir / "passwords.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write_file(const std::string& text) { std::ofstream(dir / "passwords.json") << text; }
  // Builds a new Secrets on the same keyring object, so a test can still inspect the items, while
  // a keyring dropped by an earlier Secrets is asked again.
  secret::Secrets with_keyring() { return secret::Secrets::with(dir, keyring); }

  orlix_test::TempDir tmp{"orlix-secrets"};
  // Initialised from tmp, so it has to be declared after it.
  fs::path dir = tmp.path;
  std::shared_ptr<FakeKeyring> keyring;
};

TEST_F(SecretsTest, FileIsCompactSortedAndPrivate) {
  secret::FileStore file(dir);
  ASSERT_TRUE(file.put("b2", "two"));
  ASSERT_TRUE(file.put("a1", "one \"quoted\" \xC3\xA9"));
  ASSERT_TRUE(file.put("B0", "upper"));
  // Keys are ordered by byte value, not by insertion or alphabet: 'B' is 0x42, 'a' is 0x61 and 'b'
  // is 0x62, so B0 comes before a1 and b2. Quotes are escaped, while the two UTF-8 bytes stay as
  // they are.
  EXPECT_EQ(file_text(),
            "{\"B0\":\"upper\",\"a1\":\"one \\\"quoted\\\" \xC3\xA9\",\"b2\":\"two\"}");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "passwords.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "passwords.json.tmp"));
  EXPECT_EQ(file.read().at("a1"), "one \"quoted\" \xC3\xA9");
}

TEST_F(SecretsTest, PlantedTemporaryFileIsNeitherFollowedNorKeptOpen) {
  // A link planted under the temporary name must not carry the secrets elsewhere, and a loose
  // mode of an old temporary file must not reach the new one.
  std::ofstream(dir / "elsewhere") << "untouched";
  // If put opened this name and wrote through it, the secrets would land in "elsewhere".
  fs::create_symlink(dir / "elsewhere", dir / "passwords.json.tmp");
  secret::FileStore file(dir);
  ASSERT_TRUE(file.put("a1", "pw"));
  std::ifstream other(dir / "elsewhere");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(other), {}), "untouched");
  EXPECT_EQ(file_text(), "{\"a1\":\"pw\"}");

  std::ofstream(dir / "passwords.json.tmp") << "old";
  ::chmod((dir / "passwords.json.tmp").c_str(), 0666);
  // With an empty mask the file gets exactly the mode the store asks for. A usual mask such as 077
  // would turn 0666 into 0600 and hide a wrong mode.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(file.put("a2", "pw2"));
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "passwords.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SecretsTest, LastSecretDeletesTheFileAndAbsentKeyLeavesItAlone) {
  secret::FileStore file(dir);
  ASSERT_TRUE(file.put("a1", "pw"));
  ASSERT_TRUE(file.put("a2", "pw2"));
  ASSERT_TRUE(file.remove("a1"));
  EXPECT_EQ(file_text(), "{\"a2\":\"pw2\"}");
  // Time and inode are both kept, because a rewrite within the clock's resolution could leave the
  // time equal, while replacing the file by a rename would change the inode.
  const auto before = fs::last_write_time(dir / "passwords.json");
  struct stat st1 {};
  ::stat((dir / "passwords.json").c_str(), &st1);
  ASSERT_TRUE(file.remove("zz"));
  struct stat st2 {};
  ::stat((dir / "passwords.json").c_str(), &st2);
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  EXPECT_EQ(fs::last_write_time(dir / "passwords.json"), before);
  ASSERT_TRUE(file.remove("a2"));
  EXPECT_FALSE(fs::exists(dir / "passwords.json"));
  ASSERT_TRUE(file.remove("a2"));  // a missing file counts as deleted
}

TEST_F(SecretsTest, DamagedFileReadsEmptyAndIsReplacedByTheNextWrite) {
  secret::FileStore file(dir);
  // In turn: no JSON at all, an array at the top, a value that is not a string, and a valid object
  // with text after it. The last shows that a damaged file is dropped whole, not read up to the
  // damage.
  for (const char* text : {"not json", "[\"a\"]", "{\"a1\":1}", "{\"a1\":\"x\"} trailing"}) {
    write_file(text);
    EXPECT_TRUE(file.read().empty()) << text;
  }
  ASSERT_TRUE(file.put("a2", "new"));
  EXPECT_EQ(file_text(), "{\"a2\":\"new\"}");
}

TEST_F(SecretsTest, UnwritableFolderGivesTheSaveSentence) {
  // The folder does not exist and put does not create it, so saving has to fail.
  secret::FileStore file(dir / "missing");
  auto r = file.put("a1", "pw");
  ASSERT_FALSE(r);
  // Just the start of the message is compared, as the rest may vary with the system.
  EXPECT_EQ(r.error().rfind("Could not save the password: ", 0), 0u) << r.error();
}

TEST_F(SecretsTest, SecretInTheFileMovesIntoAWorkingKeyring) {
  write_file("{\"a1\":\"pw\"}");
  auto secrets = with_keyring();
  // Reading is what triggers the move: the value goes into the keyring and out of the file, and
  // the file disappears because it held nothing else.
  auto got = secrets.get("a1");
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, "pw");
  EXPECT_EQ(keyring->items.at("a1"), "pw");
  EXPECT_FALSE(fs::exists(dir / "passwords.json"));
}

TEST_F(SecretsTest, SecretInTheFileStaysWhenTheKeyringRefusesOrIsGone) {
  for (const Fault& f : {kLocked, kGone}) {
    write_file("{\"a1\":\"pw\"}");
    auto secrets = with_keyring();
    // Set after the Secrets is built, so the fault meets the keyring call made by get. The caller
    // still receives the password and the file keeps its bytes.
    keyring->faults = {f};
    auto got = secrets.get("a1");
    ASSERT_TRUE(got);
    EXPECT_EQ(**got, "pw");
    EXPECT_EQ(file_text(), "{\"a1\":\"pw\"}");
    // The visible difference between the two faults: refused keeps "keyring" as the store,
    // unavailable switches to "file".
    EXPECT_EQ(secrets.store_name(), f.kind == FaultKind::Refused ? "keyring" : "file");
  }
}

TEST_F(SecretsTest, ReadFromTheKeyringForEachOutcome) {
  auto secrets = with_keyring();
  keyring->items["a1"] = "pw";
  EXPECT_EQ(**secrets.get("a1"), "pw");
  EXPECT_FALSE(*secrets.get("a2"));

  keyring->faults = {kLocked};
  auto locked = secrets.get("a1");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(),
            "The system keyring is locked or would not answer. Unlock it and try again. (the "
            "keyring is locked)");

  testing::internal::CaptureStderr();
  // One fault for two reads. The item is still in the keyring, so a second call to it would find
  // "pw"; an empty answer shows that it was not asked.
  keyring->faults = {kGone};
  EXPECT_FALSE(*secrets.get("a1"));  // unavailable reads as none
  EXPECT_FALSE(*secrets.get("a1"));  // and the keyring is not asked again
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "orlix-mail: no system keyring (no bus); keeping secrets in the private file\n");
  EXPECT_EQ(secrets.store_name(), "file");
  EXPECT_EQ(keyring->calls.back(), "get a1");
  // Three calls out of four reads of a1: the successful one, the locked one and the one that found
  // the keyring gone.
  EXPECT_EQ(std::count(keyring->calls.begin(), keyring->calls.end(), "get a1"), 3);
}

TEST_F(SecretsTest, WriteForEachKeyringOutcome) {
  auto secrets = with_keyring();
  // Taken by the keyring: an older copy in the file goes.
  write_file("{\"a1\":\"old\",\"a2\":\"kept\"}");
  // The old a1 leaves the file so that it cannot later be taken for the current password, and a2
  // stays.
  ASSERT_TRUE(secrets.put_or("a1", "new", false));
  EXPECT_EQ(keyring->items.at("a1"), "new");
  EXPECT_EQ(file_text(), "{\"a2\":\"kept\"}");

  // Refused without fallback: an error, nothing written anywhere.
  keyring->faults = {kLocked};
  auto refused = secrets.put_or("a3", "pw", false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Unlock it and try again. (the keyring is locked)"),
            std::string::npos);
  EXPECT_EQ(file_text(), "{\"a2\":\"kept\"}");

  // Refused with fallback: the file takes it, with a line each time.
  testing::internal::CaptureStderr();
  keyring->faults = {kLocked};
  // The same refusal as before, but with fallback on it counts as a success and the store remains
  // the keyring.
  ASSERT_TRUE(secrets.put_or("a3", "token", true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "orlix-mail: the system keyring refused a secret (the keyring is locked); keeping it "
            "in the private file until it takes it\n");
  EXPECT_EQ(file_text(), "{\"a2\":\"kept\",\"a3\":\"token\"}");
  EXPECT_EQ(secrets.store_name(), "keyring");

  // Gone: the file takes it whatever the fallback, and the keyring is left out from then on.
  testing::internal::CaptureStderr();
  // The single fault is used up by a4. Had a5 reached the keyring it would have been stored there,
  // so finding it in the file shows that the keyring was skipped.
  keyring->faults = {kGone};
  ASSERT_TRUE(secrets.put_or("a4", "pw4", false));
  ASSERT_TRUE(secrets.put_or("a5", "pw5", false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "orlix-mail: no system keyring (no bus); keeping secrets in the private file\n");
  EXPECT_EQ(file_text(), "{\"a2\":\"kept\",\"a3\":\"token\",\"a4\":\"pw4\",\"a5\":\"pw5\"}");
  EXPECT_FALSE(keyring->items.contains("a5"));
}

TEST_F(SecretsTest, RemoveForEachKeyringOutcome) {
  auto secrets = with_keyring();
  keyring->items["a1"] = "pw";
  write_file("{\"a1\":\"pw\",\"a2\":\"x\"}");
  keyring->faults = {kLocked};
  // The file copy has to survive a refusal too, otherwise a failed removal would have deleted half
  // of the secret.
  ASSERT_FALSE(secrets.remove("a1"));
  EXPECT_EQ(keyring->items.count("a1"), 1u);
  EXPECT_EQ(file_text(), "{\"a1\":\"pw\",\"a2\":\"x\"}");  // untouched on a refusal

  // The fault is used up, so this second try clears the keyring and the file together.
  ASSERT_TRUE(secrets.remove("a1"));
  EXPECT_EQ(keyring->items.count("a1"), 0u);
  EXPECT_EQ(file_text(), "{\"a2\":\"x\"}");

  testing::internal::CaptureStderr();
  keyring->faults = {kGone};
  // With the keyring gone, removal goes on in the file alone; a2 was its last entry, so the file
  // is deleted.
  ASSERT_TRUE(secrets.remove("a2"));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(dir / "passwords.json"));
}

TEST_F(SecretsTest, EnvironmentChoosesTheFileOnlyForExactlyFile) {
  orlix_test::ScopedEnv env("ORLIX_MAIL_SECRET_STORE", "file");
  EXPECT_EQ(secret::Secrets::from_environment(dir).store_name(), "file");
  // The value is compared with regard to case, so "FILE" leaves the default in place, as does
  // unsetting the variable with nullopt below.
  env.set("ORLIX_MAIL_SECRET_STORE", "FILE");
  EXPECT_EQ(secret::Secrets::from_environment(dir).store_name(), "keyring");
  env.set("ORLIX_MAIL_SECRET_STORE", std::nullopt);
  EXPECT_EQ(secret::Secrets::from_environment(dir).store_name(), "keyring");
}

TEST_F(SecretsTest, WithoutKeyringOnlyTheFileIsUsed) {
  // A null keyring sends all operations straight to the file, and put_or succeeds without fallback
  // because nothing refused.
  auto secrets = secret::Secrets::with(dir, nullptr);
  ASSERT_TRUE(secrets.put_or("a1", "pw", false));
  EXPECT_EQ(**secrets.get("a1"), "pw");
  EXPECT_EQ(file_text(), "{\"a1\":\"pw\"}");
  ASSERT_TRUE(secrets.remove("a1"));
  EXPECT_FALSE(fs::exists(dir / "passwords.json"));
}

}  // namespace
