/*
 * Tests password hashing, the users file and its cache against real files in temporary
 * directories. Helpers build hashes independently of HashPassword and plant files with chosen
 * content, and the tests then look at modes, text and errors on disk. One test forks processes to
 * contend for the lock. The cache tests change a file's times, mode or existence between calls on
 * one Users object, so the order of their steps decides which branch of the refresh runs.
 */
#include "webui/users.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "files/files.h"
#include "testkit/testkit.h"
#include "webui/b64.h"

namespace kelbo::webui {
namespace {

// A hash in the file's format as another tool would make it.
std::string Made(int iterations, std::string_view salt, std::string_view password, size_t keylen = 32) {
  // Calls OpenSSL directly, so a row can use a round count, salt or key length that HashPassword
  // never produces.
  std::string key(keylen, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                    EVP_sha256(), static_cast<int>(keylen), reinterpret_cast<unsigned char*>(key.data()));
  // With keylen 0 the text ends in "$": four fields, the last one empty.
  return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + B64(salt) + "$" + (keylen ? B64(key) : "");
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A users file as the program writes them: 0600.
void Put(const std::string& path, std::string_view text) {
  std::ofstream(path) << text;
  // The stream is a temporary, closed at the end of its statement, so the text is on file before
  // the mode changes. Without 0600 the usual umask would leave the file readable by others, and
  // ReadUsers would refuse it.
  chmod(path.c_str(), 0600);
}

TEST(Password, HashFormatAndCheck) {
  auto h = HashPassword("tačna-lozinka-1");
  // Unpadded base64 needs 22 characters for 16 bytes (128 bits / 6, rounded up) and 43 for 32
  // bytes (256 / 6, rounded up).
  ASSERT_TRUE(h) << h.error().message();
  // scheme, 600000, 22 characters of salt, 43 of key
  ASSERT_EQ(h->size(), std::string("pbkdf2-sha256$600000$").size() + 22 + 1 + 43) << *h;
  EXPECT_EQ(h->rfind("pbkdf2-sha256$600000$", 0), 0u);
  EXPECT_TRUE(CheckPassword(*h, "tačna-lozinka-1"));
  EXPECT_FALSE(CheckPassword(*h, "tačna-lozinka-2"));
  EXPECT_NE(*HashPassword("tačna-lozinka-1"), *h);  // a new salt each time
}

// Each row sits on one edge of the parser. The 9999 and 10000001 rows lie just outside the range;
// the latter is written out by hand, because the count is refused before any derivation. An empty
// salt is accepted and an empty key is not. substr(13) cuts off "pbkdf2-sha256", so the row for
// another scheme differs from a good hash in that field alone. The added "$" makes an empty fifth
// field, and the added "=" is padding, which the decoder must refuse.
TEST(Password, ForeignHashes) {
  const std::string pw = "druga-lozinka";
  struct Row {
    std::string name, hash;
    bool want;
  } rows[] = {
      {"10000 rounds", Made(10000, "sol-sol-sol-sol!", pw), true},
      {"9999 rounds", Made(9999, "sol-sol-sol-sol!", pw), false},
      {"10000001 rounds", "pbkdf2-sha256$10000001$c29s$AAAA", false},
      {"empty salt", Made(10000, "", pw), true},
      {"empty key", Made(10000, "sol", pw, 0), false},
      {"short key", Made(10000, "sol", pw, 7), true},
      {"other scheme", "pbkdf2-sha1" + Made(10000, "sol", pw).substr(13), false},
      {"three fields", "pbkdf2-sha256$10000$c29s", false},
      {"five fields", Made(10000, "sol", pw) + "$", false},
      {"padded key", Made(10000, "sol", pw) + "=", false},
      {"sign in rounds", "pbkdf2-sha256$+10000$c29s$AAAA", false},
  };
  for (const Row& r : rows) EXPECT_EQ(CheckPassword(r.hash, pw), r.want) << r.name << ": " << r.hash;
}

TEST(UsersFile, ReadSkipsWhatIsNoUser) {
  testkit::TempDir dir("webui");
  const std::string path = dir.Path("users");
  // The lines show in turn: a comment, a blank line, blanks around a line, no colon, two names
  // with forbidden characters, a name given twice, and a hash that itself holds colons.
  Put(path,
      "# komentar\n"
      "\n"
      "   ana:pbkdf2-sha256$1$a$b  \n"
      "bez-dvotacke\n"
      "ime sa razmakom:x\n"
      "ime/kosa:x\n"
      "marko:prvi\n"
      "marko:drugi\n"
      "\tpera.p_1-x:h:sa:dvotackama\n");
  auto m = ReadUsers(path);
  ASSERT_TRUE(m) << m.error().message();
  // The hash of ana has a round count of 1, which CheckPassword would refuse; it is still read,
  // because ReadUsers does not judge hashes.
  EXPECT_EQ(*m, (UserMap{{"ana", "pbkdf2-sha256$1$a$b"}, {"marko", "drugi"}, {"pera.p_1-x", "h:sa:dvotackama"}}));

  // One byte over the limit of 65536. The good line for ana before it does not save the read: the
  // whole file is an error rather than a shortened list.
  Put(path, "ana:x\n" + std::string(64 * 1024 + 1, 'a') + "\n");
  EXPECT_FALSE(ReadUsers(path));
  auto missing = ReadUsers(dir.Path("nema"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(errs::kNotExist));
}

TEST(UsersFile, SetDeleteList) {
  testkit::TempDir dir("webui");
  // Neither etc nor etc/kelbo exists yet. Listing makes nothing, while the failed delete takes the
  // lock first and so already makes the directories.
  const std::string path = dir.Path("etc/kelbo/web-users");
  auto empty = ListUsers(path);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(DeleteUser(path, "ana"));  // a missing file is the reading error

  struct Bad {
    std::string name, password, want;
  } bad[] = {
      {"ana/x", "dovoljno-duga-lozinka", "ime korisnika: slova, cifre, . _ - (do 32 znaka)"},
      {"", "dovoljno-duga-lozinka", "ime korisnika: slova, cifre, . _ - (do 32 znaka)"},
      {std::string(33, 'a'), "dovoljno-duga-lozinka", "ime korisnika: slova, cifre, . _ - (do 32 znaka)"},
      {"ana", "11-bajtova!", "lozinka mora imati bar 12 znakova"},
  };
  for (const Bad& b : bad) {
    auto r = SetUser(path, b.name, b.password);
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error().message(), b.want);
  }
  struct stat st {};
  // SetUser checks name and password before it takes the lock or writes, so the refused calls
  // leave no users file.
  EXPECT_NE(stat(path.c_str(), &st), 0);  // nothing written

  // Zoran is added before ana, yet ana must stand right after the heading line, as the map writes
  // names in byte order.
  ASSERT_TRUE(SetUser(path, "zoran", "lozinka-zorana"));
  ASSERT_TRUE(SetUser(path, "ana", "lozinka-anina-1"));
  ASSERT_TRUE(SetUser(path, "ana", "lozinka-anina-2"));
  const std::string text = Slurp(path);
  EXPECT_EQ(text.rfind("# kelbo web korisnici — menja se komandom `kelbo web-user`\nana:pbkdf2-sha256$", 0), 0u) << text;
  EXPECT_NE(text.find("\nzoran:pbkdf2-sha256$"), std::string::npos);
  // Searching on from one past the first match finds a second line for ana, if the change of
  // password had added one instead of replacing it.
  EXPECT_EQ(text.find("ana:", text.find("ana:") + 1), std::string::npos);  // one line for ana
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(dir.Path("etc/kelbo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(CheckPassword(ReadUsers(path)->at("ana"), "lozinka-anina-2"));

  auto gone = DeleteUser(path, "pera");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "korisnik \"pera\" ne postoji");
  ASSERT_TRUE(DeleteUser(path, "zoran"));
  EXPECT_EQ(*ListUsers(path), std::vector<std::string>{"ana"});
}

// Twenty `kelbo web-user add` at once, each a process of its own: every
// account stays, none is lost to another's rename.
TEST(UsersFile, ConcurrentAddsKeepEveryAccount) {
  testkit::TempDir dir("webui");
  const std::string path = dir.Path("etc/kelbo/web-users");
  constexpr int kAdds = 20;
  // The pipe is the starting gate: nobody writes to it, and a read returns only when every copy of
  // the write end is closed.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kAdds; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Each child must close its inherited write end first; a copy left open in any child would
    // keep all the reads waiting.
    if (pid == 0) {
      ::close(go[1]);
      char c;
      // All start together, when the parent closes its end.
      (void)!::read(go[0], &c, 1);
      // _exit ends the child at once, without destructors or exit handlers, so the copied test
      // state is not torn down a second time. The exit code carries the result to the parent.
      _exit(SetUser(path, "korisnik" + std::to_string(i), "dovoljno-duga-lozinka") ? 0 : 1);
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  // All children are waited for before the file is read, and a crash counts as a failure just like
  // exit code 1.
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto names = ListUsers(path);
  ASSERT_TRUE(names) << names.error().message();
  // An unlocked read-change-write would show here as fewer than 20 names, because a later rename
  // would bring back a map read before another child's change.
  EXPECT_EQ(names->size(), static_cast<size_t>(kAdds));
}

// What a killed writer left beside the file is removed by the next change
// and at the daemon's start; other names are left alone.
TEST(UsersFile, StaleTemporariesAreRemoved) {
  testkit::TempDir dir("webui");
  const std::string path = dir.Path("web-users");
  // A stale name ends in "-" and digits; the second one carries the largest 32-bit unsigned
  // number.
  const std::vector<std::string> stale = {"web-users.tmp-1", "web-users.tmp-4294967295"};
  // Near misses that must stay: no dash, no digits after it, a letter after the digits, and
  // another file's temporary.
  const std::vector<std::string> others = {"web-users.tmp", "web-users.tmp-", "web-users.tmp-12x", "other.tmp-5"};
  auto plant = [&](const std::vector<std::string>& names) {
    for (const std::string& n : names) std::ofstream(dir.Path(n)) << "ana:hash\n";
  };
  auto exists = [&](const std::string& n) { return ::access(dir.Path(n).c_str(), F_OK) == 0; };
  // The order matters: "delete" removes the account that "set" made, and would fail without it.
  // Stale files are planted anew for each case, so each entry point has to clear them itself.
  struct Case {
    const char* name;
    std::function<bool()> run;
  } cases[] = {
      {"set", [&] { return SetUser(path, "ana", "dovoljno-duga-lozinka").has_value(); }},
      {"delete", [&] { return DeleteUser(path, "ana").has_value(); }},
      {"start", [&] { return RemoveStaleUserTemps(path).has_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plant(stale);
    plant(others);
    ASSERT_TRUE(c.run());
    for (const std::string& n : stale) EXPECT_FALSE(exists(n)) << n;
    for (const std::string& n : others) EXPECT_TRUE(exists(n)) << n;
  }
  // A directory that does not exist is made by nobody.
  EXPECT_TRUE(RemoveStaleUserTemps(dir.Path("none/web-users")).has_value());
  // Going through LockUsers would have made the directory "none", so this proves that the early
  // return was taken.
  EXPECT_FALSE(exists("none"));
}

// A users file, or a directory holding it, that someone else owns or may
// write is never read: an account planted there must not let its maker in.
// The refusal names the fix; the running panel's cache sees no users; the
// changes of `web-user` refuse it too.
TEST(UsersFile, PlantedFileIsRefused) {
  struct Row {
    const char* name;
    mode_t dir_mode, file_mode;
    bool nobody_dir, nobody_file;
    const char* want;
  } rows[] = {
      {"file readable by others", 0755, 0644, false, false, "fajl nije samo programov"},
      {"file writable by its group", 0755, 0620, false, false, "fajl nije samo programov"},
      {"nobody's file", 0755, 0600, false, true, "fajl nije samo programov"},
      {"directory others may write", 0777, 0600, false, false, "direktorijum nije samo programov"},
      {"sticky directory others may write", 01777, 0600, false, false, "direktorijum nije samo programov"},
      {"nobody's directory", 0755, 0600, true, false, "direktorijum nije samo programov"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Only root can give a file to another user, so these rows are passed over in an ordinary run.
    if ((r.nobody_dir || r.nobody_file) && geteuid() != 0) continue;
    testkit::TempDir dir("webui");
    const std::string d = dir.Path("etc");
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    const std::string path = d + "/web-users";
    // The planted hash is valid, at the lowest round count allowed, so the failed Verify below
    // comes from the refusal and not from a bad hash.
    Put(path, "evil:" + Made(10000, "sol", "zla-lozinka-123") + "\n");
    ASSERT_EQ(chmod(path.c_str(), r.file_mode), 0);
    ASSERT_EQ(chmod(d.c_str(), r.dir_mode), 0);
    if (r.nobody_file) {
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    if (r.nobody_dir) {
      ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
    }

    Result<void> check = CheckUsersFile(path);
    ASSERT_FALSE(check);
    EXPECT_TRUE(check.error().Is(files::kNotOwn));
    EXPECT_NE(check.error().message().find(r.want), std::string::npos) << check.error().message();
    EXPECT_NE(check.error().message().find("popravi sa chown root:root"), std::string::npos);
    auto read = ReadUsers(path);
    ASSERT_FALSE(read);
    // Both functions check the directory first and then the file, so they must stop at the same
    // point with the same text.
    EXPECT_EQ(read.error().message(), check.error().message());
    // ListUsers turns only a missing file into an empty list; a refusal has to come through as an
    // error.
    EXPECT_FALSE(ListUsers(path));
    EXPECT_FALSE(SetUser(path, "ana", "anina-lozinka-1"));
    EXPECT_FALSE(DeleteUser(path, "evil"));
    // The stat succeeds here but the read is refused, and as nothing was read earlier the cache
    // has no users to fall back on.
    Users users(path);
    EXPECT_EQ(users.Count(), 0u);
    EXPECT_FALSE(users.Verify("evil", "zla-lozinka-123"));
  }
  // The program's own file in a directory of its own passes, missing or not.
  testkit::TempDir dir("webui");
  // The directories do not exist yet, and that passes: an account file that is not there grants
  // nothing.
  EXPECT_TRUE(CheckUsersFile(dir.Path("etc/kelbo/web-users")));
  ASSERT_TRUE(SetUser(dir.Path("etc/kelbo/web-users"), "ana", "anina-lozinka-1"));
  EXPECT_TRUE(CheckUsersFile(dir.Path("etc/kelbo/web-users")));
}

TEST(UsersCache, PasswordChangeWithinOneTickIsSeen) {
  testkit::TempDir dir("webui");
  const std::string path = dir.Path("users");
  ASSERT_TRUE(SetUser(path, "ana", "stara-lozinka-1"));
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  Users users(path);
  // This call fills the cache with the first version; without it the later checks would read the
  // file fresh and prove nothing about noticing the change.
  EXPECT_TRUE(users.Verify("ana", "stara-lozinka-1"));
  const std::string old_stamp = users.Stamp("ana");
  EXPECT_EQ(old_stamp.size(), 16u);

  // The same size, and the clock set back to the first write's moment.
  ASSERT_TRUE(SetUser(path, "ana", "nova-lozinka-22"));
  // utimensat takes the access time first and the modification time second.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // The hash has a fixed length whatever the password, so the sizes agree. With size and time
  // equal, the new inode is what tells the cache to read again.
  ASSERT_EQ(after.st_size, before.st_size);

  EXPECT_TRUE(users.Verify("ana", "nova-lozinka-22"));
  EXPECT_FALSE(users.Verify("ana", "stara-lozinka-1"));
  EXPECT_NE(users.Stamp("ana"), old_stamp);  // the old sessions end
}

TEST(UsersCache, TouchKeepsStampsAndMissingFileHasNoUsers) {
  testkit::TempDir dir("webui");
  const std::string path = dir.Path("users");
  Users users(path);
  EXPECT_FALSE(users.Load());
  EXPECT_FALSE(users.Verify("ana", "bilo-koja-lozinka"));  // the dummy check
  // The same Users object must pick up a file that appears after it was first asked.
  ASSERT_TRUE(SetUser(path, "ana", "lozinka-anina-1"));
  EXPECT_EQ(users.Count(), 1u);
  const std::string stamp = users.Stamp("ana");
  // A new time alone makes the cache read the file again, but the stamp depends only on name and
  // hash, so sessions outlive a touch.
  const timespec later[2] = {{.tv_sec = 2000000000, .tv_nsec = 0}, {.tv_sec = 2000000000, .tv_nsec = 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_EQ(users.Stamp("ana"), stamp);
  EXPECT_EQ(users.Stamp("pera"), "");
  EXPECT_FALSE(users.Exists("pera"));

  // An unreadable file keeps what was read; a missing one has no users.
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  if (access(path.c_str(), R_OK) != 0) {  // root reads it anyway
    // chmod changes neither size, inode nor modification time, so without this new time the cache
    // would answer without trying the read that is meant to fail.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
    EXPECT_TRUE(users.Exists("ana"));
  }
  // Removing a file needs rights on its directory, not on the file, so mode 0 is no obstacle. Now
  // the stat fails, and the cached users are dropped.
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_FALSE(users.Exists("ana"));
  EXPECT_EQ(users.Count(), 0u);
}

}  // namespace
}  // namespace kelbo::webui
