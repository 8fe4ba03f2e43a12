// The package's signature with keys and signatures made by the openssl
// tool, as an operator and the release script make them.
#include "update/sign.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "files/files.h"
#include "strs/strs.h"
#include "testkit/testkit.h"
#include "update/package.h"

namespace kelbo::update {
namespace {

// Makes an Ed25519 key at dir/name.pem and returns the base64 of its raw
// public key ("" when the openssl tool fails).
std::string MakeKey(const std::string& dir, const std::string& name) {
  const std::string pem = dir + "/" + name + ".pem", pub = dir + "/" + name + ".pub";
  const std::string cmd = "openssl genpkey -algorithm ed25519 -out '" + pem + "' 2>/dev/null && openssl pkey -in '" +
                          pem + "' -pubout -outform DER 2>/dev/null | tail -c 32 | base64 -w0 > '" + pub + "'";
  if (std::system(cmd.c_str()) != 0) return "";
  auto text = files::Read(pub);
  return text ? std::string(strs::Trim(*text)) : "";
}

// Signs file with dir/name.pem into file + ".sig" as the release script does.
bool Sign(const std::string& dir, const std::string& name, const std::string& file) {
  const std::string cmd = "openssl pkeyutl -sign -inkey '" + dir + "/" + name + ".pem' -rawin -in '" + file +
                          "' 2>/dev/null | base64 -w0 > '" + file + ".sig' && echo >> '" + file + ".sig'";
  return std::system(cmd.c_str()) == 0;
}

class SignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    good_ = MakeKey(dir_.path(), "good");
    other_ = MakeKey(dir_.path(), "other");
    if (good_.empty() || other_.empty()) GTEST_SKIP() << "the openssl tool cannot make Ed25519 keys";
    std::ofstream(rel_ + "/kelbo.tar.gz") << "package bytes";
    ASSERT_TRUE(Sign(dir_.path(), "good", rel_ + "/kelbo.tar.gz"));
    std::ofstream(local_) << "package bytes";
  }
  Result<void> Verify(const std::vector<std::string>& keys) {
    return VerifyPackage({}, Source("file://" + rel_), "kelbo.tar.gz", local_, keys);
  }
  testkit::TempDir dir_;
  std::string rel_ = dir_.path();
  std::string local_ = dir_.path() + "/kelbo-0.9.4.tar.gz";
  std::string good_, other_;
};

TEST_F(SignTest, AnyListedKeyMayMatch) {
  EXPECT_TRUE(Verify({good_}));
  auto second = Verify({other_, good_});
  EXPECT_TRUE(second) << second.error().message();
}

TEST_F(SignTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> keys;
    std::string error;
  };
  const std::string sig = rel_ + "/kelbo.tar.gz.sig";
  const std::vector<Case> cases = {
      {"no keys", [] {}, {}, "update.public_keys je prazan: paket ne može da se proveri; ništa nije instalirano"},
      {"another key", [] {}, {other_},
       "potpis paketa ne odgovara nijednom ključu iz update.public_keys; ništa nije instalirano"},
      {"package changed after signing", [&] { std::ofstream(local_, std::ios::app) << "!"; }, {good_},
       "potpis paketa ne odgovara nijednom ključu iz update.public_keys; ništa nije instalirano"},
      {"no signature", [&] { std::remove(sig.c_str()); }, {good_},
       "pored paketa nema potpisa kelbo.tar.gz.sig; ništa nije instalirano"},
      {"not base64", [&] { std::ofstream(sig) << "kelbo\n"; }, {good_},
       "potpis kelbo.tar.gz.sig nije base64 od 64 bajta; ništa nije instalirano"},
      {"too large", [&] { std::ofstream(sig) << std::string(4097, 'A'); }, {good_},
       "kelbo.tar.gz.sig je veći od 4096 bajtova"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(local_, std::ios::trunc) << "package bytes";
    ASSERT_TRUE(Sign(dir_.path(), "good", rel_ + "/kelbo.tar.gz"));
    c.prepare();
    auto r = Verify(c.keys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The release script's directory, fetched, checked and unpacked as the
// installation does it; the tests run in this package's source directory.
TEST_F(SignTest, ReleaseScriptDirectory) {
  const std::string prog = dir_.path() + "/prog", out = dir_.path() + "/release";
  std::ofstream(prog) << "#!/bin/sh\necho 'kelbo 0.9.4'\n";
  chmod(prog.c_str(), 0755);
  std::ofstream(dir_.path() + "/notes") << "brže provere\n";
  const std::string cmd = "../../../scripts/release.sh '" + prog + "' '" + dir_.path() + "/good.pem' '" + out + "' '" +
                          dir_.path() + "/notes' >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Source src("file://" + out);
  auto rel = src.Latest({});
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->version, "0.9.4");
  EXPECT_EQ(rel->notes, "brže provere");
  const std::string updates = dir_.path() + "/state/updates";
  auto pkg = src.Download({}, updates, *rel);
  ASSERT_TRUE(pkg) << pkg.error().message();
  auto ok = VerifyPackage({}, src, PackageNameOf(*pkg), *pkg, {other_, good_});
  ASSERT_TRUE(ok) << ok.error().message();
  auto wrong = VerifyPackage({}, src, PackageNameOf(*pkg), *pkg, {other_});
  EXPECT_FALSE(wrong);
  auto dir = Extract(*pkg, updates + "/kelbo-0.9.4");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, updates + "/kelbo-0.9.4/kelbo-0.9.4");
  for (const char* f : {"/kelbo", "/install.sh", "/systemd/kelbo.service", "/systemd/kelbo-update.service",
                        "/systemd/kelbo-master.service"}) {
    EXPECT_TRUE(files::Read(*dir + f)) << f;
  }
}

}  // namespace
}  // namespace kelbo::update
