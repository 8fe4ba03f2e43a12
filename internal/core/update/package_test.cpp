// Fetching the package and unpacking it: archives made here with
// libarchive's writer, hostile ones among them, and release directories
// over file:// and over https.
#include "update/package.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "files/files.h"
#include "testkit/feedserver.h"
#include "testkit/testkit.h"
#include "update/source.h"

namespace kelbo::update {
namespace {

// One entry of an archive made by a test.
struct Entry {
  // The defaults describe a plain 0644 file, so a case names only what differs from that. data is
  // ignored for a sparse entry.
  std::string name;
  std::string data;
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string link;  // symbolic link's target, or hard link's with type AE_IFREG
  bool hard = false;
  bool sparse = false;
};

// Writes entries as a gzip-compressed pax archive or as a zip archive.
void MakeArchive(const std::string& path, const std::vector<Entry>& entries, bool zip = false) {
  struct archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    // Restricted pax stays with plain ustar headers until an entry needs more, as the sparse one
    // does.
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  // A fatal assertion here returns from this helper alone; the calling test goes on with whatever
  // file was left.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const Entry& en : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, en.name.c_str());
    archive_entry_set_filetype(e, en.type);
    archive_entry_set_perm(e, en.perm);
    if (en.type == AE_IFLNK) archive_entry_set_symlink(e, en.link.c_str());
    // A hard link keeps the file type AE_IFREG: only the link name set here tells it from an
    // ordinary file.
    if (en.hard) archive_entry_set_hardlink(e, en.link.c_str());
    if (en.type == AE_IFCHR || en.type == AE_IFBLK) archive_entry_set_rdev(e, makedev(1, 3));
    if (en.sparse) {
      // One mebibyte is declared but just the first 4096 bytes are listed as data. The rest is a
      // hole, which makes the reader see a sparse entry. Both must be set before the header is
      // written.
      archive_entry_set_size(e, 1 << 20);
      archive_entry_sparse_add_entry(e, 0, 4096);
    } else {
      // The header carries the size, so it has to be known before any data. Links, directories and
      // devices declare 0.
      archive_entry_set_size(e, en.type == AE_IFREG && !en.hard ? static_cast<la_int64_t>(en.data.size()) : 0);
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << en.name << ": " << archive_error_string(a);
    if (en.sparse) {
      std::string block(4096, 'x');
      archive_write_data(a, block.data(), block.size());
    } else if (!en.data.empty()) {
      ASSERT_EQ(archive_write_data(a, en.data.data(), en.data.size()), static_cast<la_ssize_t>(en.data.size()));
    }
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and flushes the compressor, so some write errors show up
  // only here.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK) << archive_error_string(a);
  archive_write_free(a);
}

// lstat reports a link itself, not its target. The mask keeps the set-user-ID, set-group-ID and
// sticky bits, so one that survived unpacking would fail the comparison. If lstat fails, the
// zeroed struct gives mode 0.
mode_t Mode(const std::string& path) {
  struct stat st{};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Lists files and directories alike, relative to dir, and sorts them because the iteration order
// is unspecified. A missing dir throws, so an expectation of an empty tree also proves that the
// directory exists.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SafeNameTest, Names) {
  struct Case {
    std::string name, clean;
    bool ok;
  };
  // In "a/../../x" the first ".." cancels "a" and the second leaves the target, hence the refusal.
  // "a/.." ends at the target itself and gives ".", while "./" has nothing left after the cut and
  // counts as empty. Extract still takes an archive with a "./" directory entry, as the first
  // ExtractTest shows.
  const std::vector<Case> cases = {
      {"./a//b/./c", "a/b/c", true}, {"a/b/../c", "a/c", true}, {"kelbo-0.9.4/", "kelbo-0.9.4", true},
      {"../x", "", false},           {"/x", "", false},         {"a\\b", "", false},
      {"a/../../x", "", false},      {"..", "", false},         {"", "", false},
      {"./", "", false},             {"a/..", ".", true},
  };
  for (const Case& c : cases) {
    std::string clean;
    EXPECT_EQ(SafeName(c.name, clean), c.ok) << c.name;
    // The output is compared only for accepted names; what a refusal leaves in it is not fixed by
    // this test.
    if (c.ok) {
      EXPECT_EQ(clean, c.clean) << c.name;
    }
  }
  EXPECT_EQ(PackageExt("KELBO.ZIP"), ".zip");
  EXPECT_EQ(PackageExt("kelbo.tar.gz"), ".tar.gz");
  EXPECT_EQ(PackageExt("kelbo.tgz"), ".tar.gz");
}

// One entry of a tar written byte by byte: any type letter, as no writer
// of libarchive's makes them.
struct RawEntry {
  std::string name;
  // In ustar '0' is a regular file and '5' a directory; a NUL is the older mark for a regular
  // file.
  char type = '0';
  std::string data;
};

// A gzip-compressed ustar archive of the entries.
void MakeRawTar(const std::string& path, const std::vector<RawEntry>& entries) {
  std::string tar;
  for (const RawEntry& e : entries) {
    // Zeroed first, so the fields not set below, such as the link name and the prefix, read as
    // empty. Names are cut at 99 characters and a NUL.
    char h[512] = {};
    std::snprintf(h, 100, "%s", e.name.c_str());
    std::snprintf(h + 100, 8, "%07o", 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // Numbers are octal text ending in a NUL: eleven digits for the size, so the 5 bytes of
    // "echo\n" give "00000000005".
    std::snprintf(h + 124, 12, "%011o", static_cast<unsigned>(e.data.size()));
    std::snprintf(h + 136, 12, "%011o", 1800000000u);
    // The checksum is defined over the header with its own field read as spaces. The blanks must
    // therefore be in place, and the type and magic filled in, before the summing.
    std::memset(h + 148, ' ', 8);
    h[156] = e.type;
    // The literal is split because "\000" would be read as a single octal escape and the version
    // digits would be lost. The eight bytes are the magic with its NUL, then "00".
    std::memcpy(h + 257, "ustar\0" "00", 8);
    unsigned sum = 0;
    // Summed as unsigned bytes; with a signed char, bytes above 127 would lower the sum.
    for (unsigned char c : h) sum += c;
    // Six digits and a NUL take seven bytes; the eighth keeps its space, the customary form of
    // this field.
    std::snprintf(h + 148, 8, "%06o", sum);
    tar.append(h, sizeof h);
    tar += e.data;
    // Pads the data to whole 512-byte blocks: 1 byte gets 511 more, while 0 or 512 bytes get none
    // thanks to the outer remainder.
    tar.append((512 - e.data.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of a tar.
  tar.append(1024, '\0');
  gzFile gz = gzopen(path.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, tar.data(), static_cast<unsigned>(tar.size())), static_cast<int>(tar.size()));
  // gzclose flushes the remaining data and writes the trailer, so its result counts as much as
  // gzwrite's.
  ASSERT_EQ(gzclose(gz), Z_OK);
}

class ExtractTest : public ::testing::Test {
 protected:
  // Declared first because the two paths below are built from it during initialization.
  testkit::TempDir dir_;
  std::string pkg_ = dir_.path() + "/kelbo-0.9.4.tar.gz";
  // The parent "out" is not made here, so Extract has to create it. It also gives a "../x" entry a
  // place to land that the tests can look at.
  std::string target_ = dir_.path() + "/out/kelbo-0.9.4";
};

TEST_F(ExtractTest, UnpacksCleanNamesWithSafeModes) {
  // The expected modes follow from (stored & 0755) | 0600: 04777 becomes 0755, 0444 becomes 0644
  // and 0600 stays. "a" and "a/b" have no entries of their own and are made on the way to "c".
  MakeArchive(pkg_, {
                        {.name = "./", .type = AE_IFDIR, .perm = 0777},
                        {.name = "kelbo-0.9.4/", .type = AE_IFDIR, .perm = 0777},
                        {.name = "kelbo-0.9.4/install.sh", .data = "echo ok\n", .perm = 0777},
                        {.name = "kelbo-0.9.4/kelbo", .data = "ELF", .perm = 04777},
                        {.name = "kelbo-0.9.4/secret", .data = "s", .perm = 0600},
                        {.name = "kelbo-0.9.4/ro", .data = "r", .perm = 0444},
                        {.name = "./a//b/./c", .data = "deep"},
                    });
  std::filesystem::create_directories(target_ + "/stale");
  auto dir = Extract(pkg_, target_);
  ASSERT_TRUE(dir) << dir.error().message();
  // "a" comes first in name order but holds no install.sh, so the search passes it by.
  EXPECT_EQ(*dir, target_ + "/kelbo-0.9.4");
  EXPECT_EQ(Tree(target_), (std::vector<std::string>{"a", "a/b", "a/b/c", "kelbo-0.9.4", "kelbo-0.9.4/install.sh",
                                                      "kelbo-0.9.4/kelbo", "kelbo-0.9.4/ro", "kelbo-0.9.4/secret"}))
      << "what was there before is gone";
  EXPECT_EQ(*files::Read(target_ + "/a/b/c"), "deep");
  EXPECT_EQ(Mode(target_), 0700u);
  EXPECT_EQ(Mode(target_ + "/kelbo-0.9.4"), 0755u);
  EXPECT_EQ(Mode(target_ + "/a/b"), 0755u);
  EXPECT_EQ(Mode(target_ + "/kelbo-0.9.4/install.sh"), 0755u);
  EXPECT_EQ(Mode(target_ + "/kelbo-0.9.4/kelbo"), 0755u) << "no set-user-ID";
  EXPECT_EQ(Mode(target_ + "/kelbo-0.9.4/secret"), 0600u);
  EXPECT_EQ(Mode(target_ + "/kelbo-0.9.4/ro"), 0644u);

  // Files are created exclusively, so a second run over the same target succeeds only if the
  // target was emptied first.
  auto again = Extract(pkg_, target_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Tree(target_).size(), 8u);
}

TEST_F(ExtractTest, HostileArchivesRefused) {
  const Entry script{.name = "install.sh", .data = "x"};
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string error;
    bool zip = false;
  };
  // Where script comes first, a good file is already unpacked when the refusal happens. The
  // backslash case expects the quoted name with its backslashes doubled. "./install.sh" cleans to
  // a name already taken, so its exclusive creation fails. "d/e/install.sh" lies two levels down,
  // and the search looks only one level below the target.
  const std::vector<Case> cases = {
      {"parent", {script, {.name = "../x", .data = "x"}}, "nedozvoljena putanja u paketu: \"../x\""},
      {"absolute", {{.name = "/x", .data = "x"}}, "nedozvoljena putanja u paketu: \"/x\""},
      {"backslash", {{.name = "a\\..\\x", .data = "x"}}, "nedozvoljena putanja u paketu: \"a\\\\..\\\\x\""},
      {"out through a/../..", {{.name = "a/../../x", .data = "x"}}, "nedozvoljena putanja u paketu: \"a/../../x\""},
      {"parent directory", {{.name = "../d/", .type = AE_IFDIR}}, "nedozvoljena putanja u paketu: \"../d/\""},
      {"symbolic link", {script, {.name = "l", .type = AE_IFLNK, .perm = 0777, .link = "/etc"}},
       "paket sadrži vezu ili poseban fajl: \"l\""},
      {"hard link", {script, {.name = "h", .link = "install.sh", .hard = true}},
       "paket sadrži vezu ili poseban fajl: \"h\""},
      {"character device", {{.name = "null", .type = AE_IFCHR}}, "paket sadrži vezu ili poseban fajl: \"null\""},
      {"block device", {{.name = "sda", .type = AE_IFBLK}}, "paket sadrži vezu ili poseban fajl: \"sda\""},
      {"fifo", {{.name = "p", .type = AE_IFIFO}}, "paket sadrži vezu ili poseban fajl: \"p\""},
      {"sparse", {{.name = "s", .sparse = true}}, "paket sadrži vezu ili poseban fajl: \"s\""},
      {"a name twice", {script, {.name = "./install.sh", .data = "y"}}, "File exists"},
      {"zip holding a link", {script, {.name = "l", .type = AE_IFLNK, .perm = 0777, .link = "/etc"}},
       "paket sadrži vezu ili poseban fajl: \"l\"", true},
      {"no install.sh", {{.name = "d/e/install.sh", .data = "x"}}, "u paketu nema install.sh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.path() + (c.zip ? "/p.zip" : "/p.tar.gz");
    MakeArchive(path, c.entries, c.zip);
    auto r = Extract(path, target_);
    ASSERT_FALSE(r);
    // Only the end is compared, because the system error for the doubled name has more text before
    // it.
    EXPECT_TRUE(r.error().message().ends_with(c.error)) << r.error().message();
    // From out/kelbo-0.9.4, "../x" and "a/../../x" would both land in out/x, and "../d/" in out/d.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/out/x"));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/out/d"));
  }
}

// Only regular files and directories: a contiguous file ('7') and a GNU
// dump directory ('D'), which libarchive reads as a file and a directory,
// are refused; plain ustar and GNU tar's own long names still unpack.
TEST_F(ExtractTest, TarTypesOtherThanFilesAndDirectoriesRefused) {
  const RawEntry script{.name = "install.sh", .data = "echo\n"};
  struct Case {
    std::string name;
    std::vector<RawEntry> entries;
    std::string error;  // empty: unpacks
  };
  // The dump directory's data is built with an explicit length, as the literal would otherwise
  // stop at its first NUL. A type of NUL must still unpack as a file.
  const std::vector<Case> cases = {
      {"files and a directory", {{.name = "d/", .type = '5'}, script, {.name = "d/k", .type = '\0', .data = "k"}}, ""},
      {"contiguous file", {script, {.name = "c", .type = '7', .data = "c"}}, "paket sadrži vezu ili poseban fajl: \"c\""},
      {"GNU dump directory", {script, {.name = "dd/", .type = 'D', .data = std::string("Yx\0\0", 4)}},
       "paket sadrži vezu ili poseban fajl: \"dd/\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeRawTar(pkg_, c.entries);
    auto r = Extract(pkg_, target_);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().ends_with(c.error)) << r.error().message();
    }
  }
  // GNU tar's long names ('L') and a pax archive's long paths are read as
  // libarchive reads them.
  const std::string deep = std::string(60, 'a') + "/" + std::string(60, 'b') + "/" + std::string(60, 'c');
  std::filesystem::create_directories(dir_.path() + "/src/" + deep);
  std::ofstream(dir_.path() + "/src/install.sh") << "echo\n";
  std::ofstream(dir_.path() + "/src/" + deep + "/f") << "f";
  for (const char* format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    const std::string cmd = std::string("tar --format=") + format + " -C '" + dir_.path() + "/src' -czf '" + pkg_ +
                            "' install.sh " + std::string(60, 'a') + " 2>/dev/null";
    // Any nonzero status skips the format, a missing tar tool included.
    if (std::system(cmd.c_str()) != 0) continue;  // ustar cannot hold every long name
    auto r = Extract(pkg_, target_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*files::Read(target_ + "/" + deep + "/f"), "f");
  }
}

TEST_F(ExtractTest, BudgetCountedWhileCopying) {
  const std::string four(4096, 'k');
  MakeArchive(pkg_, {{.name = "install.sh", .data = four}, {.name = "kelbo", .data = four}});
  // Two files of 4096 bytes make 8192, so this budget is used up to its last byte and the next
  // one, 8191, falls short by one.
  auto exact = Extract(pkg_, target_, 8192);
  ASSERT_TRUE(exact) << "exactly the budget unpacks: " << exact.error().message();
  auto over = Extract(pkg_, target_, 8191);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "paket je prevelik kad se raspakuje");
  // After install.sh 4095 bytes of the budget remain; the copy may write one more before it
  // notices, which gives 4096. The partly unpacked target is still there after the error.
  EXPECT_EQ(std::filesystem::file_size(target_ + "/kelbo"), 4096u) << "no more than one byte past the budget";
}

TEST_F(ExtractTest, DamagedGzipTrailerAndHeader) {
  MakeArchive(pkg_, {{.name = "install.sh", .data = "echo\n"}});
  std::string bytes = *files::Read(pkg_);
  // A gzip stream ends with four bytes of checksum and four of length, so the sixth byte from the
  // end lies in the checksum. The packed data stays intact: only reading on to the trailer reveals
  // the damage.
  bytes[bytes.size() - 6] ^= 0x55;  // inside the checksum
  std::ofstream(pkg_, std::ios::trunc) << bytes;
  auto r = Extract(pkg_, target_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("paket je oštećen: ")) << r.error().message();

  // Without the gzip magic the file is refused with a message of its own, not as a damaged
  // package.
  std::ofstream(pkg_, std::ios::trunc) << "PK not gzip";
  auto bad = Extract(pkg_, target_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "gzip: neispravno zaglavlje");
}

TEST_F(ExtractTest, ZipAndWhereInstallShLies) {
  const std::string zip = dir_.path() + "/kelbo-0.9.4.zip";
  MakeArchive(zip, {{.name = "install.sh", .data = "x", .perm = 0755}, {.name = "kelbo", .data = "y"}}, true);
  auto top = Extract(zip, target_);
  ASSERT_TRUE(top) << top.error().message();
  // With install.sh at the top, the result is the target itself.
  EXPECT_EQ(*top, target_);
  EXPECT_EQ(*files::Read(target_ + "/kelbo"), "y");

  // "b" is stored first but "a" is returned: name order decides, not the order in the archive.
  MakeArchive(pkg_, {{.name = "b/install.sh", .data = "x"}, {.name = "a/install.sh", .data = "x"}});
  auto first = Extract(pkg_, target_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, target_ + "/a");
}

class DownloadTest : public ::testing::Test {
 protected:
  testkit::TempDir dir_;
  std::string rel_ = dir_.path() + "/rel";
  // Neither "state" nor "updates" exists yet; Download has to make them.
  std::string updates_ = dir_.path() + "/state/updates";
  // The version gives the local file its name: kelbo-0.9.4 and the extension of the package found.
  Release r_{.version = "0.9.4"};
};

// The release directory fills up step by step: with no package there is an error, with the zip
// alone the zip is taken, and with both the tar.gz wins because kPackageNames lists it first.
TEST_F(DownloadTest, NamesInOrderOverFile) {
  std::filesystem::create_directories(rel_);
  Source src("file://" + rel_);
  auto none = src.Download({}, updates_, r_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "pored version.txt nema paketa (kelbo.tar.gz ni kelbo.zip)");

  std::ofstream(rel_ + "/kelbo.zip") << "zip bytes";
  auto zip = src.Download({}, updates_, r_);
  ASSERT_TRUE(zip) << zip.error().message();
  EXPECT_EQ(*zip, updates_ + "/kelbo-0.9.4.zip");
  EXPECT_EQ(*files::Read(*zip), "zip bytes");
  EXPECT_EQ(Mode(*zip), 0600u);
  EXPECT_EQ(Mode(updates_), 0700u);

  std::ofstream(rel_ + "/kelbo.tar.gz") << "tar bytes";
  auto tgz = src.Download({}, updates_, r_);
  ASSERT_TRUE(tgz) << tgz.error().message();
  EXPECT_EQ(*tgz, updates_ + "/kelbo-0.9.4.tar.gz");
}

TEST_F(DownloadTest, TooLargeLeavesNothing) {
  std::filesystem::create_directories(rel_);
  {
    // The inner scope closes the empty file before it is resized.
    std::ofstream f(rel_ + "/kelbo.tar.gz");
  }
  // One byte over the limit. Growing the file this way writes no data, so where the file system
  // supports holes the test needs no 256 MiB of disk.
  std::filesystem::resize_file(rel_ + "/kelbo.tar.gz", kMaxPackage + 1);
  auto r = Source("file://" + rel_).Download({}, updates_, r_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "paket je prevelik");
  EXPECT_TRUE(Tree(updates_).empty());
}

// Only a missing package leads on to the next name; a server error ends the download.
TEST_F(DownloadTest, ServerErrorStopsBeforeTheZip) {
  auto certs = feeds::testserver::MakeCerts(dir_.path());
  if (certs.ca.empty()) GTEST_SKIP() << "the openssl tool is missing";
  using feeds::testserver::Answer;
  feeds::testserver::Server srv(certs, "127.0.0.1",
                                [](const feeds::testserver::Request& r, const feeds::testserver::Writer& w) {
                                  // Every other path answers 200, so a wrong step to the zip would
                                  // succeed and be noticed.
                                  w(r.target == "/kelbo.tar.gz" ? Answer(500, "x") : Answer(200, "zip"));
                                });
  Source src(srv.base(), Client{.ca_file = certs.ca, .timeout = std::chrono::seconds(20)});
  auto r = src.Download({}, updates_, r_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), srv.base() + "/kelbo.tar.gz: HTTP 500");
  EXPECT_EQ(srv.requests().size(), 1u) << "the zip is not tried";
  EXPECT_TRUE(Tree(updates_).empty());
}

}  // namespace
}  // namespace kelbo::update
