// The client against a stand-in master over real TLS on loopback, with
// self-signed certificates whose names never match the address.
#include "master/client.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "master/fakemaster.h"
#include "tlscert/tlscert.h"

namespace kelbo::master {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

struct Pem {
  std::string cert, key, fingerprint;
};

// A self-signed pair for a name the loopback address is not.
Pem MakePem() {
  auto p = tlscert::MakeSelfSigned({.common_name = "master.example", .dns = {"master.example"}});
  EXPECT_TRUE(p.has_value());
  if (!p) return {};
  return {tlscert::CertPem(**p), tlscert::KeyPem(**p), tlscert::Fingerprint(p->get())};
}

fake::Response Json(std::string body) { return {.status = 200, .body = std::move(body)}; }

constexpr const char* kEmptyChanges = R"({"version":0,"full":true,"upserts":[],"removals":[]})";

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string NoColons(std::string s) {
  std::erase(s, ':');
  return s;
}

// The fingerprint pins the same certificate in every form it may be
// written in; each request carries the node's name and key and asks for
// the path right after the base address.
TEST(Client, PinnedFingerprintInAnyFormAndTheRequestHeaders) {
  const Pem pem = MakePem();
  fake::Server srv(pem.cert, pem.key, [](const fake::Request&, const auto&) { return Json(kEmptyChanges); });
  ASSERT_EQ(srv.error(), "");
  const std::vector<std::string> forms = {pem.fingerprint, Lower(pem.fingerprint), NoColons(pem.fingerprint),
                                          Lower(NoColons(pem.fingerprint))};
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    Client c(srv.base() + "/", "srv-a", "k3y", form);
    Result<api::Changes> ch = c.Changes({}, 7);
    ASSERT_TRUE(ch.has_value()) << ch.error().message();
    EXPECT_TRUE(ch->full);
  }
  const std::vector<fake::Request> got = srv.requests();
  ASSERT_EQ(got.size(), forms.size());
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/api/v1/changes?since=7");
  EXPECT_EQ(got[0].Header("authorization"), "Bearer k3y");
  EXPECT_EQ(got[0].Header("x-kelbo-node"), "srv-a");
  EXPECT_EQ(got[0].Header("content-type"), "application/json");
}

// A report goes out as the master reads it: both lists always present,
// a decision without end as the zero time.
TEST(Client, ReportBody) {
  const Pem pem = MakePem();
  fake::Server srv(pem.cert, pem.key, [](const fake::Request&, const auto&) { return Json(R"({"accepted":1})"); });
  Client c(srv.base() + "/", "srv-a", "k", pem.fingerprint);
  api::Report full{.decisions = {{.subject = "192.0.2.7/32", .list = "block", .rule = "manual:ručno"},
                                 {.subject = "2001:db8::/64",
                                  .list = "grey",
                                  .rule = "http:flood",
                                  .expires = timex::Time::FromUnix(1797332400)}},
                   .unblocks = {"198.51.100.0/24"}};
  Result<api::ReportAnswer> answer = c.SendReport({}, full);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->accepted, 1);
  EXPECT_EQ(answer->over_quota, 0);
  ASSERT_TRUE(c.SendReport({}, api::Report{}).has_value());
  const std::vector<fake::Request> got = srv.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/v1/report");
  json::object body = json::parse(got[0].body).as_object();
  const json::array& d = body.at("decisions").as_array();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], json::parse(R"({"subject":"192.0.2.7/32","list":"block","rule":"manual:ručno",)"
                              R"("expires":"0001-01-01T00:00:00Z"})"));
  Result<timex::Time> t = timex::ParseRFC3339(std::string(d[1].at("expires").as_string()));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->UnixNanos(), timex::Time::FromUnix(1797332400).UnixNanos());
  EXPECT_EQ(body.at("unblocks"), json::parse(R"(["198.51.100.0/24"])"));
  EXPECT_EQ(json::parse(got[1].body), json::parse(R"({"decisions":[],"unblocks":[]})"));
}

// The changes answer as the master writes it, members this node does not
// know and a null list included.
TEST(Client, ChangesAnswerRead) {
  const Pem pem = MakePem();
  fake::Server srv(pem.cert, pem.key, [](const fake::Request&, const auto&) {
    return Json(R"({"version":42,"full":false,"extra":{"x":1},"removals":null,"upserts":[
      {"subject":"203.0.113.0/24","list":"grey","rule":"log:ssh","node":"srv-b","reporters":["srv-b","srv-c"],
       "expires":"2026-12-15T11:00:00.5+01:00","version":41,"later":true},
      {"subject":"192.0.2.9/32","list":"block","rule":"manual:ručno","node":"srv-c","reporters":null,
       "expires":"0001-01-01T00:00:00Z","version":42}]})");
  });
  Client c(srv.base(), "srv-a", "k", pem.fingerprint);
  Result<api::Changes> ch = c.Changes({}, 40);
  ASSERT_TRUE(ch.has_value()) << ch.error().message();
  EXPECT_EQ(ch->version, 42u);
  EXPECT_FALSE(ch->full);
  EXPECT_TRUE(ch->removals.empty());
  ASSERT_EQ(ch->upserts.size(), 2u);
  const api::Shared& a = ch->upserts[0];
  EXPECT_EQ(a.subject, "203.0.113.0/24");
  EXPECT_EQ(a.list, "grey");
  EXPECT_EQ(a.rule, "log:ssh");
  EXPECT_EQ(a.node, "srv-b");
  EXPECT_EQ(a.reporters, (std::vector<std::string>{"srv-b", "srv-c"}));
  EXPECT_EQ(a.expires.UnixNanos(), timex::Time::FromUnix(1797328800).UnixNanos() + 500000000);
  EXPECT_EQ(a.version, 41u);
  EXPECT_TRUE(ch->upserts[1].expires.IsZero());
  EXPECT_EQ(srv.requests().at(0).target, "/api/v1/changes?since=40");
}

// Certificates the client must refuse, each with its own words.
TEST(Client, RefusedCertificates) {
  const Pem pem = MakePem(), other = MakePem();
  fake::Server srv(pem.cert, pem.key, [](const fake::Request&, const auto&) { return Json(kEmptyChanges); });

  // A pin of another certificate: the pin's verdict, not curl's words.
  Client wrong(srv.base(), "srv-a", "k", other.fingerprint);
  Result<api::Changes> r = wrong.Changes({}, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Get \"" + srv.base() + "/api/v1/changes?since=0\": otisak sertifikata mastera se ne poklapa "
            "(master.fingerprint)");

  // Without a pin the ordinary verification refuses a self-signed one.
  Client unpinned(srv.base(), "srv-a", "k", "");
  r = unpinned.Changes({}, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().find(kPinMismatch), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().rfind("Get \"" + srv.base(), 0), 0u) << r.error().message();

  // The master's certificate swapped behind the same address: the next
  // connection is refused.
  Client pinned(srv.base(), "srv-a", "k", pem.fingerprint);
  ASSERT_TRUE(pinned.Changes({}, 0).has_value());
  ASSERT_TRUE(srv.UseCertificate(other.cert, other.key));
  r = pinned.Changes({}, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find(kPinMismatch), std::string::npos) << r.error().message();
  EXPECT_EQ(srv.requests().size(), 1u) << "no request may pass a refused handshake";
}

// Every status but 200 is an error with the head of the master's words;
// a 200 that is no JSON too.
TEST(Client, RefusalsAndBadAnswers) {
  const Pem pem = MakePem();
  struct Row {
    const char* name;
    fake::Response answer;
    std::string want;
  };
  const std::string long_body = "  " + std::string(998, 'x');
  const std::vector<Row> rows = {
      {"unauthorised", {401, "neispravan čvor ili ključ\n", "text/plain"}, "master: HTTP 401: neispravan čvor ili ključ"},
      {"too large", {413, "prevelik zahtev\n", "text/plain"}, "master: HTTP 413: prevelik zahtev"},
      {"long body", {500, long_body, "text/plain"}, "master: HTTP 500: " + std::string(298, 'x')},
      {"not json", {200, "<html>", "text/html"}, "master: odgovor nije ispravan JSON (bajt 0: syntax error)"},
      {"wrong type", {200, R"({"version":"7"})"}, "master: neispravan odgovor: \"version\" mora biti ceo broj"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake::Server srv(pem.cert, pem.key, [&](const fake::Request&, const auto&) { return row.answer; });
    Client c(srv.base(), "srv-a", "k", pem.fingerprint);
    Result<api::Changes> r = c.Changes({}, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), row.want);
  }
}

// A master that never answers: the request ends at its time-out, or at
// once when the caller stops.
TEST(Client, StalledMaster) {
  const Pem pem = MakePem();
  fake::Server srv(pem.cert, pem.key, [](const fake::Request&, const std::atomic<bool>& stop) {
    while (!stop) std::this_thread::sleep_for(5ms);
    return Json(kEmptyChanges);
  });
  Client quick(srv.base(), "srv-a", "k", pem.fingerprint, 300ms);
  auto start = std::chrono::steady_clock::now();
  Result<api::ReportAnswer> r = quick.SendReport({}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Post \"" + srv.base() + "/api/v1/report\": master nije odgovorio za 300ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Client, StopEndsARequest) {
  const Pem pem = MakePem();
  fake::Server srv(pem.cert, pem.key, [](const fake::Request&, const std::atomic<bool>& stop) {
    while (!stop) std::this_thread::sleep_for(5ms);
    return Json(kEmptyChanges);
  });
  Client c(srv.base(), "srv-a", "k", pem.fingerprint);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  Result<api::Changes> r = c.Changes(stop.get_token(), 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("zahtev je prekinut"), std::string::npos) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Proxy settings of the environment are never used: the master is
// reached directly even when they name a proxy that does not exist.
TEST(Client, ProxyOfTheEnvironmentIgnored) {
  const Pem pem = MakePem();
  fake::Server srv(pem.cert, pem.key, [](const fake::Request&, const auto&) { return Json(kEmptyChanges); });
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* n : names) setenv(n, "http://127.0.0.1:9", 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  Client c(srv.base(), "srv-a", "k", pem.fingerprint);
  Result<api::Changes> r = c.Changes({}, 0);
  for (const char* n : names) unsetenv(n);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(srv.requests().size(), 1u);
}

}  // namespace
}  // namespace kelbo::master
