#include "gzin/reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace kelbo::gzin {
namespace {

class ReaderTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  void Write(const std::string& name, const std::string& data) const {
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << data;
  }

  std::string Slurp(const std::string& name) const {
    std::ifstream f(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // data compressed by the gzip program, as the rotation tools write it.
  std::string Gzip(const std::string& data) const {
    Write("in", data);
    EXPECT_EQ(std::system(("gzip -n -c '" + Path("in") + "' > '" + Path("in.gz") + "'").c_str()), 0);
    return Slurp("in.gz");
  }

  static Result<Reader> OpenFile(const std::string& path) {
    return Reader::Open(sys::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)), path);
  }

  // Everything the file gives in reads of `chunk` bytes, and the error that
  // ended it early, if any.
  static std::string ReadAll(Reader& r, size_t chunk, std::optional<Error>* err) {
    std::string out, buf(chunk, '\0');
    for (;;) {
      Result<size_t> got = r.Read(buf.data(), buf.size());
      if (!got) {
        *err = got.error();
        return out;
      }
      if (*got == 0) return out;
      out.append(buf.data(), *got);
    }
  }

  testkit::TempDir dir_{"gzin"};
};

// Lines that compress only so far, so that a few of them fill many blocks.
std::string Text(size_t bytes) {
  std::string s;
  uint64_t x = 88172645463325252ull;
  for (int i = 0; s.size() < bytes; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s += "192.0.2." + std::to_string(i % 250) + " - - [15/Dec/2026:10:00:00 +0000] \"GET /" + std::to_string(x) +
         " HTTP/1.1\" 200 " + std::to_string(i) + "\n";
  }
  s.resize(bytes);
  return s;
}

TEST_F(ReaderTest, ReadsMembersAndTellsDamageApart) {
  constexpr size_t kBlock = 64 << 10;  // the filter's output block
  const std::string small = "prvi red\ndrugi red\n";
  const std::string big = Text(5 << 20);
  const std::string mid = Text(700 << 10);
  const std::string small_gz = Gzip(small), big_gz = Gzip(big), mid_gz = Gzip(mid), empty_gz = Gzip("");
  struct Row {
    std::string name;
    std::string file;
    size_t chunk;              // bytes asked for per read
    std::string want;          // all of it, or what a cut file must begin with
    const errs::Kind* kind;    // the error that ends the file; null: none
    std::string message;       // its text, when it has one
    size_t at_least = 0;       // a cut file: the least it must give
  };
  const Row rows[] = {
      {"one member", small_gz, 4096, small, nullptr, ""},
      {"one member, reads of 1 byte", small_gz, 1, small, nullptr, ""},
      {"two joined members", small_gz + Gzip("treći red\n"), 4096, small + "treći red\n", nullptr, ""},
      {"a large and a small member", big_gz + small_gz, 100000, big + small, nullptr, ""},
      {"an empty member between two", small_gz + empty_gz + small_gz, 7, small + small, nullptr, ""},
      {"only an empty member", empty_gz, 4096, "", nullptr, ""},
      {"several MiB over many blocks", big_gz, 1000, big, nullptr, ""},
      {"empty file", "", 4096, "", &kBadHeader, "gzip: neispravno zaglavlje"},
      {"no gzip", "nije gzip\n", 4096, "", &kBadHeader, "gzip: neispravno zaglavlje"},
      {"only the magic", "\x1f\x8b", 4096, "", &kBadHeader, "gzip: neispravno zaglavlje"},
      {"cut in the header", mid_gz.substr(0, 6), 4096, "", &kBadHeader, "gzip: neispravno zaglavlje"},
      {"cut right after the header", mid_gz.substr(0, 10), 4096, "", &kTruncated, "gzip: neočekivan kraj fajla"},
      {"cut in the first block", mid_gz.substr(0, 200), 4096, "", &kTruncated, "gzip: neočekivan kraj fajla"},
      {"cut in the middle", mid_gz.substr(0, mid_gz.size() / 2), 4096, mid, &kTruncated, "gzip: neočekivan kraj fajla",
       3 * kBlock},
      {"cut in the trailer", mid_gz.substr(0, mid_gz.size() - 3), 4096, mid, &kTruncated,
       "gzip: neočekivan kraj fajla", mid.size() - kBlock},
      {"cut in the second member", small_gz + mid_gz.substr(0, mid_gz.size() / 2), 4096, small + mid, &kTruncated,
       "gzip: neočekivan kraj fajla", 3 * kBlock},
      {"damaged data", small_gz.substr(0, 10) + std::string(small_gz.size() - 10, '\xff'), 4096, "", nullptr,
       "gzip: oštećen sadržaj"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Write("f.gz", row.file);
    Result<Reader> r = OpenFile(Path("f.gz"));
    std::optional<Error> err;
    std::string got;
    if (r) {
      got = ReadAll(*r, row.chunk, &err);
    } else {
      err = r.error();
    }
    const bool cut = row.at_least > 0;
    if (row.kind == nullptr && row.message.empty()) {
      EXPECT_FALSE(err.has_value()) << err->message();
      EXPECT_EQ(got.size(), row.want.size());
      EXPECT_TRUE(got == row.want);
      continue;
    }
    ASSERT_TRUE(err.has_value()) << "read " << got.size() << " bytes with no error";
    EXPECT_EQ(err->message(), row.message);
    if (row.kind != nullptr) {
      EXPECT_TRUE(err->Is(*row.kind)) << err->message();
    }
    // A bad header is Open's to tell, damage after a good one Read's.
    EXPECT_EQ(r.has_value(), row.kind != &kBadHeader);
    if (cut) {
      EXPECT_GE(got.size(), row.at_least);
      EXPECT_TRUE(row.want.compare(0, got.size(), got) == 0) << "what a cut file gives is the start of its text";
    } else {
      EXPECT_TRUE(got.empty()) << got.size();
    }
    // The error stays.
    if (r) {
      char c;
      Result<size_t> again = r->Read(&c, 1);
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().message(), row.message);
    }
  }
}

// Only a regular file is read: a FIFO with no writer, a directory or a
// device never blocks the reader.
TEST_F(ReaderTest, RefusesWhatIsNoRegularFile) {
  ASSERT_EQ(mkfifo(Path("fifo.gz").c_str(), 0600), 0);
  std::filesystem::create_directory(Path("dir.gz"));
  for (const std::string& path : {Path("fifo.gz"), Path("dir.gz"), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    Result<Reader> r = OpenFile(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "nije običan fajl");
  }
}

}  // namespace
}  // namespace kelbo::gzin
