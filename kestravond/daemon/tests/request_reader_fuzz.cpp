// Drives the request readers with random and mutated input for a fixed number of rounds from a
// fixed seed, so every run is the same and ends in a few seconds. Checked on every input:
// nothing throws or crashes; a line is framed exactly up to its first line feed within the
// limit; an accepted operation, written back out canonically, reads back to the same value;
// an accepted request's envelope obeys the rules it was read by.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "kestravon/daemon/tcp_server.h"
#include "kestravon/ipc/protocol.h"
#include "kestravon/support/json.h"

namespace {

using namespace kestravon;

// Mixes whole requests with bare operations, because every input goes to both read_operation and
// read_request. Inputs accepted during the run are added to a copy in main, so this list stays as
// written.
const std::vector<std::string> kSeeds = {
    R"({"version":1,"token":null,"operation":{"method":"status"}})",
    R"({"version":1,"token":"abc","operation":{"method":"status","workspace_id":"w"}})",
    R"({"version":1,"operation":{"workspace_id":"w","method":"sync_now"}})",
    R"({"version":1,"operation":{"method":"restore","commit":"A1b2","path":"docs/a.md"}})",
    R"({"version":65535,"operation":{"method":"activity","limit":20}})",
    R"({"method":"activity","limit":0})",
    R"({"method":"restore","commit":"ff","path":"\u00fc/b c.txt"})",
    R"({"method":"status","workspace_id":null})",
    "[[[[[[[[[[]]]]]]]]]]",
};

const std::vector<std::string> kFragments = {
    "{",        "}",          "[",           "]",         "\"",
    ",",        ":",          "\\",          "\n",        "\r",
    " ",        "null",       "-1",          "1e3",       "65536",
    "1.0",      "\"method\"", "\"status\"",  "\"limit\"", "\"workspace_id\"",
    "\"path\"", "\"..\"",     "\"version\"", "\\u0000",   "\xff",
    "\xc3\xa9", "\x00",
};

// Applies one to four random edits to its own copy of the input, leaving the parent in the pool
// untouched. Later edits work on the result of earlier ones, so the length is read afresh each
// round.
std::string mutate(std::string input, std::mt19937_64& random) {
    // Plain modulo on the engine's output keeps runs identical across standard libraries, since
    // the engine's sequence is fixed by the standard while that of uniform_int_distribution is
    // not. The zero check avoids a division by zero.
    auto pick = [&random](std::size_t bound) {
        return bound == 0 ? 0 : static_cast<std::size_t>(random() % bound);
    };
    std::size_t rounds = 1 + pick(4);
    for (std::size_t r = 0; r < rounds; ++r) {
        // The position may equal the size, which means the end of the string: valid for the
        // inserts below, but not for overwriting or erasing a byte, hence the extra checks in
        // those cases.
        std::size_t at = pick(input.size() + 1);
        switch (pick(5)) {
            case 0:
                if (!input.empty() && at < input.size()) {
                    input[at] = static_cast<char>(random());
                }
                break;
            case 1:
                input.insert(at, 1, static_cast<char>(random()));
                break;
            case 2:
                if (at < input.size()) {
                    // Asks for one to eight bytes; erase stops at the end of the string if fewer
                    // remain.
                    input.erase(at, 1 + pick(8));
                }
                break;
            case 3:
                input.insert(at, kFragments[pick(kFragments.size())]);
                break;
            default: {
                // Copies up to 31 bytes from one place to another, which can produce repeated
                // members or nested pieces. The start never exceeds the size, as substr would
                // throw beyond it, and main would report that as a reader failure.
                std::size_t from = pick(input.size() + 1);
                input.insert(at, input.substr(from, pick(32)));
                break;
            }
        }
    }
    return input;
}

// Yields 0 to 63 bytes with no structure, so the empty input is covered too.
std::string random_bytes(std::mt19937_64& random) {
    std::string out(static_cast<std::size_t>(random() % 64), '\0');
    for (char& c : out) {
        c = static_cast<char>(random());
    }
    return out;
}

// Builds one fixed JSON form for each kind of operation, which check_readers writes out and reads
// again. The last branch takes whatever is not matched above and needs a limit member, so a new
// alternative without one stops compiling here.
support::json::Value canonical(const ipc::Operation& operation) {
    support::json::Value out = support::json::Value::object();
    std::visit(
        [&out](const auto& op) {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, ipc::StatusOperation>) {
                out["method"] = "status";
                // An absent workspace id is written as an explicit null, so the round trip also
                // requires that null reads back as no id.
                out["workspace_id"] = op.workspace_id ? support::json::Value(*op.workspace_id)
                                                      : support::json::Value(nullptr);
            } else if constexpr (std::is_same_v<T, ipc::SyncNowOperation>) {
                out["method"] = "sync_now";
                out["workspace_id"] = op.workspace_id;
            } else if constexpr (std::is_same_v<T, ipc::RestoreOperation>) {
                out["method"] = "restore";
                out["commit"] = op.commit;
                out["path"] = op.path.str();
            } else {
                out["method"] = "activity";
                out["limit"] = op.limit;
            }
        },
        operation);
    return out;
}

// Prints the input as hex, so line feeds, zero bytes and invalid UTF-8 can be copied exactly into
// a reproduction. It exits at once, bypassing the catch in main.
[[noreturn]] void fault(const char* what, const std::string& input) {
    std::fprintf(stderr, "request reader fault: %s\ninput (%zu bytes):", what, input.size());
    for (char c : input) {
        // Going through unsigned char first prevents sign extension: where char is signed, byte ff
        // would otherwise print as ffffffff.
        std::fprintf(stderr, " %02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
    }
    std::fprintf(stderr, "\n");
    std::exit(1);
}

void check_framing(const std::string& input, std::mt19937_64& random) {
    daemon::RequestLine line;
    auto expected_end = input.find('\n');
    // The limit counts the line feed itself. A feed at index kMaxRequestLineBytes - 1 makes a line
    // of exactly the limit and must complete; one index later it must not.
    bool expect_complete =
        expected_end != std::string::npos && expected_end < daemon::kMaxRequestLineBytes;
    daemon::RequestLine::Progress progress = daemon::RequestLine::Progress::NeedMore;
    std::size_t fed = 0;
    // Feeding stops at the first result other than NeedMore, so bytes after the line feed never
    // reach the reader.
    while (fed < input.size() && progress == daemon::RequestLine::Progress::NeedMore) {
        std::size_t chunk = 1 + static_cast<std::size_t>(random() % 4096);
        for (std::size_t i = 0; i < chunk && fed < input.size(); ++i) {
            progress = line.push(input[fed++]);
            if (progress != daemon::RequestLine::Progress::NeedMore) {
                break;
            }
        }
    }
    if (expect_complete) {
        if (progress != daemon::RequestLine::Progress::Complete ||
            line.bytes() != input.substr(0, expected_end + 1)) {
            fault("line not framed at its first line feed", input);
        }
    } else if (progress == daemon::RequestLine::Progress::Complete) {
        // Only completion is wrong here; still waiting for more and any other outcome both pass.
        fault("line completed without a line feed in the limit", input);
    }
    if (line.bytes().size() > daemon::kMaxRequestLineBytes) {
        fault("line grew past the limit", input);
    }
}

// Refusal is always an acceptable answer; the checks apply only to what a reader accepts.
void check_readers(const std::string& input) {
    auto operation = ipc::read_operation(input);
    if (operation) {
        auto written = support::json::write_compact(canonical(*operation));
        if (!written) {
            fault("accepted operation cannot be written", input);
        }
        auto again = ipc::read_operation(*written);
        if (!again || !(*again == *operation)) {
            fault("accepted operation does not survive a round trip", input);
        }
        // Anything the operation reader takes must also be valid for the strict JSON parser, so
        // the two cannot drift apart in what they call JSON.
        if (!support::json::parse_strict(input)) {
            fault("operation accepted where the JSON reader refuses", input);
        }
    }
    auto request = ipc::read_request(input);
    if (request) {
        auto document = support::json::parse_strict(input);
        // An envelope has at most three members, and version is the one that must be present.
        if (!document || !document->is_object() || document->size() > 3 ||
            support::json::find_member(*document, "version") == nullptr) {
            fault("request accepted with a broken envelope", input);
        }
    }
}

}  // namespace

// An optional first argument replaces the default of 20000 rounds. The exit status is 0 when all
// rounds pass and 1 after a fault or an exception.
int main(int argc, char** argv) {
    long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
    // One generator feeds the mutations, the random bytes and the framing check, so an added or
    // removed draw changes every later input. The pool also grows with what the readers accept, so
    // changing them can alter the sequence too.
    std::mt19937_64 random(0x6b657374726176ULL);
    std::vector<std::string> pool = kSeeds;
    try {
        // The limits themselves, once each.
        std::string long_line(daemon::kMaxRequestLineBytes - 1, ' ');
        // The feed is the last byte allowed here, so the line must complete; the next call adds
        // one space, which pushes the feed past the limit.
        check_framing(long_line + "\n", random);
        check_framing(long_line + " \n", random);
        // Nesting 200 deep must return a result, whether accepted or refused, rather than crash.
        check_readers(std::string(200, '[') + std::string(200, ']'));
        for (long i = 0; i < rounds; ++i) {
            std::string input =
                (i % 8 == 7) ? random_bytes(random) : mutate(pool[random() % pool.size()], random);
            check_framing(input, random);
            check_readers(input);
            if (ipc::read_operation(input) || ipc::read_request(input)) {
                // The cap bounds memory; once 512 entries are reached, the pool stays fixed for
                // the remaining rounds.
                if (pool.size() < 512) {
                    pool.push_back(input);  // accepted inputs make good parents
                }
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "request reader threw: %s\n", error.what());
        return 1;
    }
    std::printf("request reader fuzz: %ld rounds, %zu accepted parents\n", rounds, pool.size());
    return 0;
}
