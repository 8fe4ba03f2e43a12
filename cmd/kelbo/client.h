// The command line's client commands (status, list, check, block, grey,
// unblock, allow, unallow, allowlist, reload, events): one control request to the
// running daemon, and its reply printed as aligned Serbian text or, with
// --json, as re-indented JSON.
//
// The daemon does the work and the checks; this side shapes the request,
// adds a hint for operators working over SSH and formats the answer. The
// printing functions are pure and safe from any thread; RunClient runs on
// the main thread.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "control/message.h"
#include "errs/error.h"
#include "ipx/addr.h"
#include "timex/time.h"

namespace kelbo::cli {

// The request of a client command from its argument list (the words after
// the command word, without --json and -c pairs), built by the word's
// descriptor (control::BuildFor). ssh_client is the value of SSH_CLIENT
// (empty when unset); its first field becomes `client` for block, grey and
// allow. Usage errors and a bad duration are returned before anything is
// sent.
Result<control::Request> BuildRequest(const std::string& word, const std::vector<std::string>& args,
                                      std::string_view ssh_client);

// The daemon's refusal to block the caller's own address, sent over SSH
// without --force, gains the SSH address and the hint to use --force;
// every other error comes back unchanged.
Error WithSshHint(const Error& err, const control::Request& req);

// The --json form of reply data: re-indented by two spaces, object keys
// sorted, with a final line feed; "null" when there is no data (or it does
// not parse).
std::string JsonText(std::string_view data);

// The --json answer of a client command: the reply's data as JsonText, or
// for allow, unallow and reload, whose replies carry none, what was done
// ({"allowed": subject, "duration", "comment"}, {"unallowed": subject},
// {"reloaded": true}).
std::string ClientJson(std::string_view word, std::string_view data, const control::Request& req);

// Appends the text form of the reply data of `word` to *out through the
// word's printer in the command table; nothing for a word without one.
Result<void> PrintResult(std::string* out, const std::string& word, std::string_view data, const control::Request& req,
                         timex::Time now);

// The printers of the client commands' replies, for the command table
// (see Printer there): list, block and grey, check, allowlist, status,
// unblock, allow, unallow, reload.
Result<void> PrintListReply(std::string* out, std::string_view data, const control::Request& req, timex::Time now);
Result<void> PrintEntryReply(std::string* out, std::string_view data, const control::Request& req, timex::Time now);
Result<void> PrintCheckReply(std::string* out, std::string_view data, const control::Request& req, timex::Time now);
Result<void> PrintAllowListReply(std::string* out, std::string_view data, const control::Request& req,
                                 timex::Time now);
Result<void> PrintStatusReply(std::string* out, std::string_view data, const control::Request& req, timex::Time now);
Result<void> PrintUnblockReply(std::string* out, std::string_view data, const control::Request& req,
                               timex::Time now);
Result<void> PrintAllowReply(std::string* out, std::string_view data, const control::Request& req, timex::Time now);
Result<void> PrintUnallowReply(std::string* out, std::string_view data, const control::Request& req,
                               timex::Time now);
Result<void> PrintReloadReply(std::string* out, std::string_view data, const control::Request& req, timex::Time now);
// The events, oldest first: time, action, address, rule and detail.
Result<void> PrintEventsReply(std::string* out, std::string_view data, const control::Request& req, timex::Time now);
// The statistics report as three tables (totals, by source, most frequent
// rules), each only when it has rows, then the first day the store holds.
Result<void> PrintStatsReply(std::string* out, std::string_view data, const control::Request& req, timex::Time now);

// A subject as the command line shows it: a single address bare, anything
// else as address/length.
std::string SubjectStr(const ipx::Prefix& p);

// "trajno" for the zero time; else "za 59m59s (15.12. 11:00)": the time
// left (0s when none) and the local expiry.
std::string ExpiresStr(timex::Time t, timex::Time now);

// What RunClient prints: the socket from the configuration at cfg_path,
// one exchange, the printed reply. A configuration that cannot be read or
// decoded gives the default socket and, before the exchange, one warning
// line on `warnings` naming the file and the reason.
Result<std::string> ClientOutput(const std::string& cfg_path, const std::string& word,
                                 const std::vector<std::string>& args, bool json, std::string_view ssh_client,
                                 timex::Time now, std::FILE* warnings);

// What `kelbo stats` prints: the report as text or, with json, the reply's
// data exactly as it came and a line feed.
Result<std::string> StatsOutput(const std::string& cfg_path, bool json);

// The whole command: ClientOutput with SSH_CLIENT and the current time,
// printed on standard output.
Result<void> RunClient(const std::string& cfg_path, const std::string& word, const std::vector<std::string>& args,
                       bool json);
// `kelbo waf apply [--force]`: the daemon's apply, or the offline one
// (waf::ApplyLocal) when the daemon's socket cannot be reached. Gives the
// text to print; with json the daemon's reply as it came.
Result<std::string> WafApplyOutput(const std::string& cfg_path, bool force, bool json);

// StatsOutput on standard output.
Result<void> RunStats(const std::string& cfg_path, bool json);


// `kelbo fw-off [--force]`: removes the whole nftables table named by the
// configuration at cfg_path (the built-in one, after a warning on
// `warnings`, when the file does not load), without the daemon. Without
// force it refuses while the daemon answers a status request within 3 s,
// since the daemon would write the table back. Returns what goes to
// standard output: the sentence, or with json {"removed": true, "table": ...}.
Result<std::string> FwOff(const std::string& cfg_path, bool force, bool json, std::FILE* warnings);

}  // namespace kelbo::cli
