/*
 * Exercises the file helpers on real files under /tmp: reading, atomic replacement, directory
 * creation, the sweep of old temporaries and the ownership checks. The fixture gives a test its
 * own directory and a umask of 022, and puts the umask back and removes the directory afterwards.
 * Outcomes are compared as error texts, error kinds, contents and mode bits, and Extra lists a
 * directory to catch a temporary left behind. Reads that could hang and a call made under another
 * user id run in a child process, which hands its answer back through a file. Some tests need
 * root, to make a device node or to give files away.
 */
#include "files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace kelbo::files {
namespace {

// A fresh directory per test, removed afterwards.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelbo-files-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so tmpl must be a writable array and is copied
    // to dir_ only after the call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The umask belongs to the whole process: the mode checks need a known one, and the old one is
    // kept so that it does not leak into later tests.
    old_umask_ = umask(022);
  }
  void TearDown() override {
    umask(old_umask_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The stream is a temporary, so the file is flushed and closed when the statement ends and can
  // be read back at once. Earlier content is truncated.
  static void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // Follows links. The mask drops the file type and keeps the permission, setuid, setgid and
  // sticky bits: 0100644 gives 0644. A path that cannot be examined gives 0.
  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  // Names in dir other than those given.
  std::vector<std::string> Extra(const std::string& dir, std::vector<std::string> known) const {
    // Only surplus names are reported. A known name that is absent is not, so a test that needs a
    // file to be there checks it separately.
    std::vector<std::string> extra;
    DIR* d = opendir(dir.c_str());
    // This stands in for a name, so that a comparison with an empty list fails when the directory
    // cannot be read.
    if (d == nullptr) return {"<cannot open>"};
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool found = false;
      for (const auto& k : known) found = found || k == name;
      if (!found) extra.push_back(name);
    }
    closedir(d);
    return extra;
  }

  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(FilesTest, ReadMissingIsNotExist) {
  Result<std::string> r = Read(Path("nema"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(errs::kNotExist));
  EXPECT_EQ(r.error().message(), "open " + Path("nema") + ": No such file or directory");
}

TEST_F(FilesTest, ReadDirectoryFails) {
  // Opening a directory read-only succeeds on Linux, so the refusal has to come from a look at the
  // file's type, and must not pass for a missing file.
  Result<std::string> r = Read(dir_);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().Is(errs::kNotExist));
  EXPECT_EQ(r.error().message(), dir_ + " nije običan fajl (direktorijum)");
}

// Only regular files are read. A FIFO without a writer blocks a plain
// open() for good and /dev/zero never ends: the child doing the reads has a
// deadline, so that a hang fails the test instead of holding it.
TEST_F(FilesTest, ReadRefusesWhatIsNoRegularFile) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = Path("zero");  // a device node like /dev/zero
  ASSERT_EQ(mknod(zero.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0) << "needs root";
  const std::string sock = Path("sock");
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    // bind() makes the socket's name in the file system, and the name outlives the descriptor, so
    // the path still leads to a socket after the close.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
  }
  Put(Path("plain"), "x");
  // The link leads to the FIFO: the type that counts is the target's, while the error names the
  // path that was asked for.
  ASSERT_EQ(symlink(fifo.c_str(), Path("link").c_str()), 0);
  struct Case {
    std::string path;
    std::string want;  // the error, or the content
  };
  const std::vector<Case> cases = {
      {fifo, fifo + " nije običan fajl (imenovana cev)"},
      {Path("link"), Path("link") + " nije običan fajl (imenovana cev)"},
      {zero, zero + " nije običan fajl (znakovni uređaj)"},
      {"/dev/zero", "/dev/zero nije običan fajl (znakovni uređaj)"},
      {sock, sock + " nije običan fajl (soket)"},
      {Path("plain"), "x"},
  };
  const std::string out = Path("results");
  // The child only records what it got, one line per case, and the parent compares, because a
  // failed expectation inside the child would not reach the parent's test result.
  const int rc = testkit::InChild([&] {
    alarm(30);  // a hang ends the child, and the test fails on its status
    FILE* f = std::fopen(out.c_str(), "w");
    for (const Case& c : cases) {
      Result<std::string> r = Read(c.path);
      std::fprintf(f, "%s\n", r ? r->c_str() : r.error().message().c_str());
      // A child ended by SIGALRM does not flush its streams; flushing after each case keeps the
      // answers it had reached.
      std::fflush(f);
    }
    std::fclose(f);
    return 0;
  });
  ASSERT_EQ(rc, 0) << "the child hung or failed";
  std::ifstream in(out);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string got;
    // Line and case are matched by position, so the child must write exactly one line for each
    // case, in the same order.
    ASSERT_TRUE(std::getline(in, got));
    EXPECT_EQ(got, c.want);
  }

  // What OpenRegular gives blocks as usual again.
  Result<sys::Fd> fd = OpenRegular(Path("plain"));
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  EXPECT_EQ(fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
}

// A watched log is read through links that root owns, never through one a
// site's user made: the refusal names the link, wherever it stands.
TEST_F(FilesTest, OpenLogFollowsOnlyRootsLinks) {
  ASSERT_EQ(geteuid(), 0u) << "needs root, to give links to nobody";
  const uid_t nobody = 65534;
  Put(Path("plain"), "x");
  ASSERT_EQ(mkdir(Path("real").c_str(), 0755), 0);
  Put(Path("real/error.log"), "y");
  // lchown changes the owner of the link itself, where chown would change that of its target. The
  // target text is stored as given, so a relative one is resolved from the link's directory.
  auto link = [&](const std::string& target, const std::string& name, uid_t owner) {
    ASSERT_EQ(symlink(target.c_str(), Path(name).c_str()), 0) << name;
    ASSERT_EQ(lchown(Path(name).c_str(), owner, owner), 0) << name;
  };
  link(Path("plain"), "root-abs", 0);
  link("plain", "root-rel", 0);
  // The last part of dir_, so that the next link climbs out of the directory and comes back in:
  // the path walk has to cope with both \"..\" and \".\" inside a link's target.
  const std::string base = dir_.substr(dir_.rfind('/') + 1);
  link("../" + base + "/./plain", "root-up", 0);
  link(Path("plain"), "foreign", nobody);
  link(Path("real"), "foreign-dir", nobody);
  link(Path("real"), "root-dir", 0);
  // Root owns this link but it leads on to one owned by nobody, so the refusal has to name the
  // second link and not the path asked for.
  link(Path("foreign"), "root-to-foreign", 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  link(Path("fifo"), "root-fifo", 0);
  const std::string refused = " koja nije root-ova; takav log se ne čita";
  struct Case {
    std::string path;
    std::string want;  // the content, or the error
  };
  const std::vector<Case> cases = {
      {Path("plain"), "x"},
      {Path("root-abs"), "x"},
      {Path("root-rel"), "x"},
      {Path("root-up"), "x"},
      {Path("root-dir/error.log"), "y"},
      {Path("foreign"), Path("foreign") + " vodi kroz vezu " + Path("foreign") + refused},
      {Path("foreign-dir/error.log"), Path("foreign-dir/error.log") + " vodi kroz vezu " + Path("foreign-dir") + refused},
      {Path("root-to-foreign"), Path("root-to-foreign") + " vodi kroz vezu " + Path("foreign") + refused},
      {Path("root-fifo"), Path("root-fifo") + " nije običan fajl (imenovana cev)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<sys::Fd> fd = OpenLog(c.path);
    if (!fd) {
      // This also catches a path that should have opened: its expected value is the file's
      // content, which no refusal text equals.
      EXPECT_EQ(fd.error().message(), c.want);
      continue;
    }
    EXPECT_EQ(fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
    // Zero-filled, so the single byte read is followed by a NUL and the buffer can be compared as
    // a string.
    char buf[16] = {};
    ASSERT_EQ(read(fd->get(), buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), c.want);
  }
  EXPECT_TRUE(OpenLog(Path("foreign")).error().Is(kForeignLink));
  EXPECT_TRUE(OpenLog(Path("missing")).error().Is(errs::kNotExist));
}

// A caller that shows the path itself gets the refusal without it; other
// errors, also a refusal wrapped in a context, stay whole.
TEST_F(FilesTest, ReasonLeavesThePathToTheCaller) {
  Result<sys::Fd> dir = OpenRegular(dir_);
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(dir.error().Is(kNotRegular));
  // The full message is the path, a space and this text; only the leading path and the space are
  // taken off.
  EXPECT_EQ(Reason(dir.error(), dir_), "nije običan fajl (direktorijum)");
  // The context now stands in front of the path, so there is no leading path to take off and the
  // text comes back whole.
  const Error wrapped = errs::Wrap("lista", dir.error());
  EXPECT_EQ(Reason(wrapped, dir_), "lista: " + dir_ + " nije običan fajl (direktorijum)");
  Result<std::string> missing = Read(Path("nema"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().Is(kNotRegular));
  EXPECT_EQ(Reason(missing.error(), Path("nema")), "open " + Path("nema") + ": No such file or directory");
}

TEST_F(FilesTest, ReadWholeFile) {
  // The NUL inside shows up a read that treats the content as a C string, and the different last
  // byte one that loses the tail.
  std::string big(200000, 'x');
  big[100] = '\0';
  big.back() = 'y';
  Put(Path("a"), big);
  Result<std::string> r = Read(Path("a"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, big);
  Put(Path("empty"), "");
  // An empty file is a success with an empty string, distinct from an error.
  r = Read(Path("empty"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "");
}

TEST_F(FilesTest, WriteRoundTripWithExactMode) {
  struct Row {
    mode_t umask;
    mode_t mode;
    bool sync;
    bool fixed;
  };
  // The umask must not show in the result: creating a file with 0644 under umask 077 alone would
  // give 0600, yet the row expects 0644.
  const std::vector<Row> rows = {
      {022, 0600, true, false}, {022, 0644, true, false}, {077, 0644, true, false},
      {077, 0600, false, true}, {022, 0644, true, true},  {0, 0600, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << r.umask << " mode " << r.mode
                                    << " sync " << r.sync << " fixed " << r.fixed);
    umask(r.umask);
    std::string target = Path("state.json");
    // The target exists before each write, so the new mode has to come from the options and not
    // from the file being replaced.
    Put(target, "staro");
    WriteOptions opts{.mode = r.mode, .sync = r.sync, .temp_path = ""};
    // With fixed set, the temporary's name is built from this stem; otherwise the empty temp_path
    // leaves the choice to WriteAtomic.
    if (r.fixed) opts.temp_path = target + ".tmp";
    ASSERT_TRUE(WriteAtomic(target, "{\"novo\":1}\n", opts).has_value());
    EXPECT_EQ(ModeOf(target), r.mode);
    Result<std::string> back = Read(target);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, "{\"novo\":1}\n");
    EXPECT_EQ(Extra(dir_, {"state.json"}), std::vector<std::string>{});
  }
}

TEST_F(FilesTest, WriteCreatesNewTarget) {
  // No earlier target and no bytes to write: the file must still appear, empty and with the mode
  // asked for.
  ASSERT_TRUE(WriteAtomic(Path("l7.txt"), "", {.mode = 0644}).has_value());
  EXPECT_EQ(ModeOf(Path("l7.txt")), 0644);
  EXPECT_EQ(*Read(Path("l7.txt")), "");
}

// Whatever was planted under the temporary name, a file or a link to a
// file elsewhere, is never opened, followed or truncated: the write goes to
// a new file of its own.
TEST_F(FilesTest, PlantedTempIsNeverWrittenThrough) {
  std::string target = Path("stats.json");
  Put(Path("victim"), "tuđe");
  // Far longer than the six bytes written below, so an overwrite, with or without truncation,
  // would change the content compared at the end.
  Put(target + ".tmp", std::string(10000, 'z'));
  ASSERT_EQ(symlink(Path("victim").c_str(), (target + ".tmp-link").c_str()), 0);
  // The stem is occupied by a regular file in the first pass and by a link in the second; both
  // writes must still succeed.
  for (const std::string& stem : {target + ".tmp", target + ".tmp-link"}) {
    SCOPED_TRACE(stem);
    ASSERT_TRUE(WriteAtomic(target, "kratko", {.mode = 0600, .sync = false, .temp_path = stem}).has_value());
    EXPECT_EQ(*Read(target), "kratko");
    EXPECT_EQ(ModeOf(target), 0600);
  }
  EXPECT_EQ(*Read(Path("victim")), "tuđe");
  EXPECT_EQ(*Read(target + ".tmp"), std::string(10000, 'z'));
  EXPECT_EQ(Extra(dir_, {"stats.json", "stats.json.tmp", "stats.json.tmp-link", "victim"}),
            std::vector<std::string>{});
}

// Only the temporaries of the stem, older than the start, and only regular
// files: a write begun since, a planted link and other names stay.
TEST_F(FilesTest, RemoveStaleTempsTakesOnlyOldTemporariesOfTheStem) {
  const auto start = std::chrono::system_clock::now();
  // utimensat takes the access time first and the modification time second; both are set to 1000
  // seconds after the epoch, long before start.
  const struct timespec old_times[2] = {{.tv_sec = 1000, .tv_nsec = 0}, {.tv_sec = 1000, .tv_nsec = 0}};
  auto old = [&](const std::string& name) {
    Put(Path(name), "x");
    ASSERT_EQ(utimensat(AT_FDCWD, Path(name).c_str(), old_times, 0), 0);
  };
  // A temporary's name is the stem, a dash and digits only. \".tmp-17\" fits; \".tmp-\" has no
  // digits, \".tmp-9a\" ends in a letter and \"a.tmp-1\" does not begin with the stem.
  old(".tmp-17");
  // The number is above 2147483647, so a suffix that does not fit a signed 32-bit integer must be
  // accepted too.
  old(".tmp-3905832123");
  old("state.json");
  old(".tmp-");
  old(".tmp-9a");
  old("a.tmp-1");
  old("victim");
  // The name fits and the target is old, so a sweep that followed the link would take it for a
  // stale regular file.
  ASSERT_EQ(symlink(Path("victim").c_str(), Path(".tmp-99").c_str()), 0);
  ASSERT_EQ(mkdir(Path(".tmp-5").c_str(), 0700), 0);
  // A write begun after the start (set ahead: the file system's clock is
  // coarser than the system's).
  Put(Path(".tmp-42"), "x");
  const auto later = std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count() + 10;
  const struct timespec new_times[2] = {{.tv_sec = later, .tv_nsec = 0}, {.tv_sec = later, .tv_nsec = 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path(".tmp-42").c_str(), new_times, 0), 0);
  auto removed = RemoveStaleTemps(dir_ + "/.tmp", start);
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  std::vector<std::string> got = *removed;
  // Directory order is not fixed, so the paths are sorted before they are compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{Path(".tmp-17"), Path(".tmp-3905832123")}));
  EXPECT_EQ(Extra(dir_, {"state.json", ".tmp-", ".tmp-9a", "a.tmp-1", "victim", ".tmp-99", ".tmp-5", ".tmp-42"}),
            std::vector<std::string>{});
  // A directory that does not exist holds nothing to remove: the answer is an empty list, not an
  // error.
  auto none = RemoveStaleTemps(dir_ + "/missing/.tmp", start);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(FilesTest, FailureKeepsTargetAndLeavesNoTemp) {
  std::string target = Path("state.json");
  struct Row {
    const char* name;
    std::string path;
    WriteOptions opts;
    // A prefix of the message, as the end of the temporary's name is not known beforehand; empty
    // means the text is not checked.
    std::string want;  // error text
    std::vector<std::string> files;  // what the directory holds afterwards
  };
  mkdir(Path("tmpdir").c_str(), 0700);
  mkdir(Path("full").c_str(), 0700);
  Put(Path("full/x"), "x");
  // The rows fail at different steps. A missing parent, or one that is a file, stops the open, so
  // no temporary exists yet; a directory as target stops only the rename, when the temporary is
  // already written and has to be removed.
  const std::vector<Row> rows = {
      {"temporary stem in a directory that is a file", target, {.temp_path = Path("state.json/x")},
       "open " + Path("state.json/x-"), {"state.json", "tmpdir", "full"}},
      {"missing parent", Path("nema/state.json"), {},
       "", {"state.json", "tmpdir", "full"}},
      {"target is a non-empty directory", Path("full"), {.temp_path = Path("full.tmp")},
       "rename " + Path("full.tmp-"), {"state.json", "tmpdir", "full"}},
      {"random name, target is a directory", Path("full"), {}, "",
       {"state.json", "tmpdir", "full"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Put(target, "staro stanje");
    Result<void> res = WriteAtomic(r.path, "novo stanje", r.opts);
    ASSERT_FALSE(res.has_value());
    if (!r.want.empty()) {
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(res.error().message().rfind(r.want, 0), 0u) << res.error().message();
    }
    EXPECT_EQ(*Read(target), "staro stanje");
    EXPECT_EQ(*Read(Path("full/x")), "x");
    EXPECT_EQ(Extra(dir_, r.files), std::vector<std::string>{});
    EXPECT_EQ(Extra(Path("full"), {"x"}), std::vector<std::string>{});
  }
  // Without a temp_path the temporary is made in the target's own directory under a name beginning
  // with \".tmp-\", so the error names that path.
  Result<void> res = WriteAtomic(Path("nema/state.json"), "x");
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(errs::kNotExist));
  EXPECT_EQ(res.error().message().rfind("open " + Path("nema/.tmp-"), 0), 0u)
      << res.error().message();
}

// A file-size limit makes the write itself fail part-way, after a short write.
TEST_F(FilesTest, WriteFailureRemovesTemp) {
  std::string target = Path("state.json");
  Put(target, "staro");
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ would end the test process; with the signal ignored, the write
  // returns EFBIG instead.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so it can be raised again. Of the 100000 bytes, the first 4096
  // fit and the write after them fails.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Result<void> res = WriteAtomic(target, std::string(100000, 'n'));
  // Limit and handler are put back before the first assertion on the result, since a failed ASSERT
  // returns at once and would leave them in force for later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(res.has_value());
  const std::string& msg = res.error().message();
  EXPECT_EQ(msg.rfind("write " + Path(".tmp-"), 0), 0u) << msg;
  EXPECT_NE(msg.find(": File too large"), std::string::npos) << msg;
  EXPECT_EQ(*Read(target), "staro");
  EXPECT_EQ(Extra(dir_, {"state.json"}), std::vector<std::string>{});
}

TEST_F(FilesTest, EnsureDirCreatesAllLevels) {
  // mkdir with 0755 under this umask gives 0700, so each level made needs its mode set explicitly.
  umask(077);
  std::string deep = Path("a/b/c");
  ASSERT_TRUE(EnsureDir(deep, 0755).has_value());
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(ModeOf(Path(d)), 0755);
  }
  umask(022);
  // Doubled and trailing slashes add no levels: only x and x/y are made.
  ASSERT_TRUE(EnsureDir(Path("x//y/"), 0700).has_value());
  EXPECT_EQ(ModeOf(Path("x")), 0700);
  EXPECT_EQ(ModeOf(Path("x/y")), 0700);
}

TEST_F(FilesTest, EnsureDirKeepsExisting) {
  mkdir(Path("a").c_str(), 0751);
  // Sets the mode whatever the umask was. 0751 differs from the default 0700, so a change to the
  // existing level would show.
  chmod(Path("a").c_str(), 0751);
  ASSERT_TRUE(EnsureDir(Path("a/b")).has_value());
  EXPECT_EQ(ModeOf(Path("a")), 0751);
  EXPECT_EQ(ModeOf(Path("a/b")), 0700);
  ASSERT_TRUE(EnsureDir(Path("a/b")).has_value());
  ASSERT_TRUE(EnsureDir("/").has_value());
}

TEST_F(FilesTest, EnsureDirErrors) {
  Put(Path("f"), "x");
  Result<void> r = EnsureDir(Path("f/g"));
  ASSERT_FALSE(r.has_value());
  // The error names the level that is in the way, not the whole path asked for.
  EXPECT_EQ(r.error().message(), "mkdir " + Path("f") + ": Not a directory");
  // mkdir itself would say \"File exists\" here; a non-directory at the last level gets the same
  // answer as one further up.
  r = EnsureDir(Path("f"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "mkdir " + Path("f") + ": Not a directory");
  r = EnsureDir("");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "mkdir : No such file or directory");
}

}  // namespace
}  // namespace kelbo::files

namespace kelbo::files {
namespace {

// Root's state directory, as it should be, met by another user: the answer
// is to run as root, not a chown to what the owner already is.
TEST_F(FilesTest, RootsOwnDirToAnotherUserSaysRunAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  const std::string d = Path("state");
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  // mkdtemp makes the directory 0700, which would keep the other user from reaching anything
  // inside it.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string out = Path("answer");
  // Made by root beforehand, because the other user may not create names in dir_, and opened to
  // all by the chmod, as the umask leaves it 0644.
  std::ofstream(out).flush();
  ASSERT_EQ(chmod(out.c_str(), 0666), 0);
  const int rc = testkit::InChild([&] {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group. The distinct return codes tell which step failed.
    if (setgid(54321) != 0 || setuid(54321) != 0) return 3;
    Result<void> r = EnsureOwnDir(d);
    FILE* f = std::fopen(out.c_str(), "w");
    if (f == nullptr) return 4;
    std::fputs(r ? "ok" : r.error().message().c_str(), f);
    std::fclose(f);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  std::ifstream in(out);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got,
            d + " pripada root-u, a ova komanda radi kao korisnik 54321: pokreni je kao root (npr. sudo kelbo ...)");
}

// The program's own directories and files: another owner, or a mode that
// lets others write (a directory) or read or write (a file), is refused
// with the fix named, and nothing is changed.
TEST_F(FilesTest, OwnDirAndFileRefuseOthers) {
  const bool root = ::geteuid() == 0;
  struct Row {
    const char* name;
    mode_t mode;
    bool nobody;  // owned by uid 65534 (as root only)
    bool ok;
  } rows[] = {
      {"own 0700", 0700, false, true},       {"own 0755", 0755, false, true},
      {"own 0775", 0775, false, false},      {"own 0777", 0777, false, false},
      {"nobody's 0700", 0700, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.nobody && !root) continue;
    // The mode is printed in decimal, so 0700 gives \"d-448\"; the \"n\" keeps nobody's directory
    // apart from the own one of the same mode.
    const std::string d = Path(std::string("d-") + std::to_string(r.mode) + (r.nobody ? "n" : ""));
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    // mkdir's mode passes through the umask, which would turn 0775 into 0755; chmod sets it
    // exactly.
    ASSERT_EQ(chmod(d.c_str(), r.mode), 0);
    if (r.nobody) {
      ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
    }
    Result<void> res = EnsureOwnDir(d);
    EXPECT_EQ(res.has_value(), r.ok);
    if (!res) {
      EXPECT_TRUE(res.error().Is(kNotOwn));
      EXPECT_EQ(res.error().message().rfind(d + ": direktorijum nije samo programov", 0), 0u)
          << res.error().message();
      EXPECT_NE(res.error().message().find("chown root:root " + d + " i chmod 700 " + d), std::string::npos);
    }
    EXPECT_EQ(ModeOf(d), r.mode);  // left as it was
  }
  // A missing one is made, with the mode asked for.
  ASSERT_TRUE(EnsureOwnDir(Path("novi/stanje"), 0700).has_value());
  EXPECT_EQ(ModeOf(Path("novi/stanje")), 0700);

  struct FileRow {
    const char* name;
    mode_t mode;
    bool nobody;
    bool ok;
  } files[] = {
      {"own 0600", 0600, false, true},
      {"own 0400", 0400, false, true},
      {"own 0640", 0640, false, false},
      {"own 0606", 0606, false, false},
      {"nobody's 0600", 0600, true, false},
  };
  for (const FileRow& r : files) {
    SCOPED_TRACE(r.name);
    if (r.nobody && !root) continue;
    const std::string f = Path(std::string("f-") + std::to_string(r.mode) + (r.nobody ? "n" : ""));
    // Written before the chmod, because without root a 0400 file could not be opened for writing.
    Put(f, "kod");
    ASSERT_EQ(chmod(f.c_str(), r.mode), 0);
    if (r.nobody) {
      ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
    }
    Result<std::string> got = ReadOwn(f);
    ASSERT_EQ(got.has_value(), r.ok);
    if (got) {
      EXPECT_EQ(*got, "kod");
    } else {
      EXPECT_TRUE(got.error().Is(kNotOwn));
      EXPECT_EQ(got.error().message().rfind(f + ": fajl nije samo programov", 0), 0u) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace kelbo::files
