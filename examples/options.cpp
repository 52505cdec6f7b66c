// Reading the command line; every fault names its argument.
#include "options.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>
#include <sstream>

namespace example {

// Turns the argument list into an Options, and an Options into the Job to run. parseOptions hands
// the list to parse, which draws flags and their values one at a time from an Arguments cursor and
// checks how they combine only once the whole list is read. A fault at any depth is thrown as an
// ArgumentFault and ends in parseOptions as an error text and an empty result. loadJob,
// timeoutSeconds and jobArguments work from the parsed Options; jobArguments writes flags that
// this same parser must accept again.
const char* const kUsage =
    "usage: pelto_example [JOB] [--kill-client cpp|c] [--timeout SECONDS] [--stats SECONDS] [LAUNCH]\n"
    "         the board and both clients, each in a process of its own, over a Unix socket;\n"
    "         --kill-client kills that client mid-job (the fault run)\n"
    "       pelto_example [JOB] --one-process\n"
    "         the board and both clients in this process\n"
    "       pelto_example [JOB] --serve ADDRESS [--clients N] [--timeout SECONDS] [--stats SECONDS] [TLS]\n"
    "         the board alone, until N clients (2) have come and gone\n"
    "         --stats: the board prints a line of its transport's stats every SECONDS, and all of them\n"
    "         on SIGUSR1 (which the run of three processes passes on to it)\n"
    "       pelto_example [JOB] --connect ADDRESS --client cpp|c [--halt-mid-job] [--reconnect SECONDS]\n"
    "                     [--timeout SECONDS] [TLS]\n"
    "         one client alone; --halt-mid-job stops it mid-job, to be killed (the fault run);\n"
    "         --reconnect (cpp only): a client that loses its board waits up to SECONDS for a board\n"
    "         at ADDRESS, and goes on there with a new session and the bitmaps it had not finished\n"
    "       pelto_example -h|--help\n"
    "         this text\n"
    "  Any of them takes --source-positions: each diagnostics report also names the source\n"
    "       position that made it\n"
    "  JOB: --job FILE (examples/job.txt when none is given), or --bitmaps N and --chunks M,\n"
    "       either alone with the other's default: N bitmaps (2) of M chunks (3), all expected\n"
    "       to succeed, with progress instead of every step\n"
    "  SECONDS: of --timeout, the bound of the whole run (a minute and 5 ms per chunk when not\n"
    "       given); of --reconnect, the longest wait for a board, within that bound\n"
    "  ADDRESS: unix:PATH, tcp:PORT (loopback) or tcp:HOST:PORT, and tls:PORT or tls:HOST:PORT;\n"
    "       plain TCP is not authenticated\n"
    "  TLS, for a tls: address (PEM files, as tools/make_certs.sh makes them):\n"
    "       --cert FILE --key FILE   this part's certificate and key (the board's are required;\n"
    "                                a client's, where the board asks for one)\n"
    "       --client-ca FILE         with --serve: clients must present a certificate it signed\n"
    "       --ca FILE                with --connect: the authority of the board's certificate\n"
    "                                (the system's when not given)\n"
    "       --server-name NAME       with --connect: the name the board's certificate carries\n"
    "                                (the address's host when not given)\n"
    "  LAUNCH: --address ADDRESS     where the board serves and the clients connect (unix:board\n"
    "                                in the private folder when not given)\n"
    "       --certs DIR              for a tls: address: the board gets DIR/server.pem, server.key\n"
    "                                and, as --client-ca, ca.pem; each client ca.pem and its own\n"
    "                                DIR/cpp-client.pem or c-client.pem and key (mutual TLS)\n"
    "       --server-name NAME       passed to the clients\n"
    "       --board-netns NS, --clients-netns NS\n"
    "                                run the board, or both clients, in that network namespace\n"
    "                                (ip netns exec; as root): two machines on one\n";

namespace {

constexpr int kMaxCount = 10000;
// A day, 86400 seconds: the highest value of --timeout, --reconnect and --stats, and also the cap
// on the bound that timeoutSeconds works out itself.
constexpr int kMaxTimeout = 24 * 60 * 60;
constexpr int kDefaultChunks = 3;
constexpr int kDefaultBitmaps = 2;
constexpr int kBaseTimeoutSeconds = 60;
constexpr long kMillisecondsPerChunk = 5;

// Not derived from std::exception, so a handler must name this type; parseOptions is the one that
// does.
struct ArgumentFault {
    std::string why;
};

// Wording for the messages of Arguments::address; isAddress decides what is accepted, so the two
// have to change together.
constexpr const char* kAddressForms = "unix:PATH, tcp:PORT, tcp:HOST:PORT, tls:PORT or tls:HOST:PORT";

// from_chars takes no leading space or plus sign but does take a minus, hence the check for port
// >= 0. Comparing stop with end refuses trailing text: "80x" stops at the x. "70000" parses and
// fails the range; "0" passes.
bool isPort(const std::string& text) {
    int port = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, port);
    return !text.empty() && error == std::errc() && stop == end && port >= 0 && port <= 65535;
}

// The forms of pelto_transport_serve and _connect, and TLS's: "unix:PATH";
// "tcp:PORT", "tcp:HOST:PORT" and the same with "tls:", HOST a name, an IPv4
// address, "[IPv6 address]" or "*".
bool isAddress(const std::string& text) {
    // "unix:" is five characters, so a longer text has a path that is not empty.
    if (text.rfind("unix:", 0) == 0) return text.size() > 5;
    if (text.rfind("tcp:", 0) != 0 && text.rfind("tls:", 0) != 0) return false;
    const std::string rest = text.substr(4);
    // A bare port is tried first: "tcp:7000" leaves "7000", which has no colon to split at.
    if (isPort(rest)) return true;
    // The last colon splits host from port, since an IPv6 host has colons of its own: "[::1]:7000"
    // gives "[::1]" and "7000". A colon at position 0 would mean an empty host, and host.front()
    // below relies on that being ruled out.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || !isPort(rest.substr(colon + 1))) return false;
    const std::string host = rest.substr(0, colon);
    // More than two characters rules out "[]"; what stands between the brackets is not examined
    // here.
    if (host.front() == '[') return host.size() > 2 && host.back() == ']';
    // An IPv6 address without brackets ends here: "::1:7000" splits into "::1" and "7000", and the
    // host still has colons.
    return host.find_first_of(":[]/ ") == std::string::npos;
}

// A cursor that only moves forward: flag() takes one argument, and value() or a method built on it
// takes the next. The flags seen are kept, both to refuse repeats and to answer given() after the
// reading is over.
class Arguments {
public:
    // Keeps a reference, not a copy: the list must outlive this object.
    explicit Arguments(const std::vector<std::string>& arguments) : arguments_(arguments) {}

    bool done() const { return next_ >= arguments_.size(); }

    // The next flag (-h is --help); a flag given twice is a fault.
    std::string flag() {
        // Requires that done() is false; the loop in parse tests it before each call.
        std::string flag = arguments_[next_++];
        if (flag == "-h") flag = "--help";
        if (flag.rfind("--", 0) != 0) throw ArgumentFault{"unexpected argument '" + flag + "'"};
        // insert reports false for a flag already in the set. As -h was renamed above, "-h --help"
        // counts as a repeat too.
        if (!seen_.insert(flag).second) throw ArgumentFault{flag + " is given twice"};
        return flag;
    }

    // Takes the argument after the flag as it stands; `what` completes the message when there is
    // none.
    std::string value(const std::string& flag, const std::string& what) {
        if (done()) throw ArgumentFault{flag + " needs " + what};
        const std::string& value = arguments_[next_];
        // In "--cert --key k.pem" the file of --cert was left out; without this test "--key" would
        // be taken as its name. A file whose name does start with two dashes can be given as
        // "./--name".
        if (value.rfind("--", 0) == 0) throw ArgumentFault{flag + " needs " + what + ", not the option " + value};
        ++next_;
        return value;
    }

    // The value must be a whole number in full, both limits included. "10s" stops before the end,
    // and a number too large for int sets error, so both get the same message as one out of range.
    int number(const std::string& flag, int lowest, int highest) {
        const std::string text = value(flag, "a number");
        int number = 0;
        const char* const end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, number);
        if (text.empty() || error != std::errc() || stop != end || number < lowest || number > highest) {
            throw ArgumentFault{flag + " '" + text + "': not a whole number from " + std::to_string(lowest) + " to " +
                                std::to_string(highest)};
        }
        return number;
    }

    // Checks the form only; nothing is looked up or opened.
    std::string address(const std::string& flag) {
        std::string text = value(flag, std::string("an address: ") + kAddressForms);
        if (!isAddress(text)) throw ArgumentFault{flag + " '" + text + "': not an address: " + kAddressForms};
        return text;
    }

    ClientKind client(const std::string& flag) {
        const std::string text = value(flag, "cpp or c");
        if (text == "cpp") return ClientKind::cpp;
        if (text == "c") return ClientKind::c;
        throw ArgumentFault{flag + " '" + text + "': cpp (the C++ client) or c (the C client)"};
    }

    // Complete only after the whole list is read, and knows flags by their long form.
    bool given(const std::string& flag) const { return seen_.count(flag) != 0; }

private:
    const std::vector<std::string>& arguments_;
    std::size_t next_ = 0;
    std::set<std::string> seen_;
};

// Flags that belong to one part only.
void requireWith(const Arguments& arguments, const char* flag, const char* part, bool inPart) {
    // A flag that was not given passes, whatever the part.
    if (arguments.given(flag) && !inPart) throw ArgumentFault{std::string(flag) + " goes with " + part + " only"};
}

// The TLS flags go with the parts that use them, and with a tls: address.
void requireTls(const Arguments& arguments, const Options& options) {
    // With none of --one-process, --serve and --connect given, the part is still the launcher, the
    // default of Options.
    const bool board = options.part == Part::board;
    const bool client = options.part == Part::client;
    const bool launcher = options.part == Part::launcher;
    requireWith(arguments, "--address", "the run of three processes", launcher);
    requireWith(arguments, "--certs", "the run of three processes", launcher);
    requireWith(arguments, "--board-netns", "the run of three processes", launcher);
    requireWith(arguments, "--clients-netns", "the run of three processes", launcher);
    requireWith(arguments, "--cert", "--serve and --connect", board || client);
    requireWith(arguments, "--key", "--serve and --connect", board || client);
    requireWith(arguments, "--client-ca", "--serve", board);
    requireWith(arguments, "--ca", "--connect", client);
    requireWith(arguments, "--server-name", "--connect and the run of three processes", client || launcher);
    // False for an empty address too, so a launcher given --certs without --address is told that
    // it needs a tls: address.
    const bool tls = options.address.rfind("tls:", 0) == 0;
    for (const char* flag : {"--cert", "--key", "--ca", "--client-ca", "--server-name", "--certs"}) {
        if (arguments.given(flag) && !tls) throw ArgumentFault{std::string(flag) + " needs a tls: address"};
    }
    // Past this check --cert implies --key, so the board's check below tests --cert alone. A
    // client may do without both.
    if (arguments.given("--cert") != arguments.given("--key")) throw ArgumentFault{"--cert and --key go together"};
    if (board && tls && !arguments.given("--cert")) {
        throw ArgumentFault{"--serve " + options.address + " needs --cert and --key"};
    }
    if (launcher && tls && !arguments.given("--certs")) {
        throw ArgumentFault{"--address " + options.address + " needs --certs DIR (tools/make_certs.sh makes one)"};
    }
}

// Reads every flag first and checks combinations afterwards, so order does not matter: "--client
// cpp --connect tcp:7000" is as good as the reverse. --help does not cut this short: the remaining
// arguments are still read and checked.
Options parse(const std::vector<std::string>& list) {
    Options options;
    Arguments arguments(list);
    while (!arguments.done()) {
        const std::string flag = arguments.flag();
        if (flag == "--help") {
            options.help = true;
        } else if (flag == "--source-positions") {
            options.sourcePositions = true;
        } else if (flag == "--one-process") {
            options.part = Part::oneProcess;
        } else if (flag == "--serve") {
            options.part = Part::board;
            options.address = arguments.address(flag);
        } else if (flag == "--connect") {
            options.part = Part::client;
            options.address = arguments.address(flag);
        } else if (flag == "--client") {
            options.client = arguments.client(flag);
        } else if (flag == "--kill-client") {
            options.killClient = arguments.client(flag);
        } else if (flag == "--halt-mid-job") {
            options.haltMidJob = true;
        } else if (flag == "--reconnect") {
            options.reconnectSeconds = arguments.number(flag, 1, kMaxTimeout);
        } else if (flag == "--clients") {
            options.clients = arguments.number(flag, 1, 100);
        } else if (flag == "--job") {
            options.jobFile = arguments.value(flag, "a file");
        } else if (flag == "--bitmaps") {
            options.bitmaps = arguments.number(flag, 1, kMaxCount);
        } else if (flag == "--chunks") {
            options.chunks = arguments.number(flag, 1, kMaxCount);
        } else if (flag == "--timeout") {
            options.timeoutSeconds = arguments.number(flag, 1, kMaxTimeout);
        } else if (flag == "--stats") {
            options.statsSeconds = arguments.number(flag, 1, kMaxTimeout);
        } else if (flag == "--address") {
            options.address = arguments.address(flag);
        } else if (flag == "--cert") {
            options.tls.certificate = arguments.value(flag, "a file");
        } else if (flag == "--key") {
            options.tls.key = arguments.value(flag, "a file");
        } else if (flag == "--ca") {
            options.tls.ca = arguments.value(flag, "a file");
        } else if (flag == "--client-ca") {
            options.tls.clientCa = arguments.value(flag, "a file");
        } else if (flag == "--server-name") {
            options.tls.serverName = arguments.value(flag, "a host name");
        } else if (flag == "--certs") {
            options.certs = arguments.value(flag, "a folder");
        } else if (flag == "--board-netns") {
            options.boardNetns = arguments.value(flag, "a network namespace");
        } else if (flag == "--clients-netns") {
            options.clientsNetns = arguments.value(flag, "a network namespace");
        } else {
            throw ArgumentFault{"unknown option " + flag};
        }
    }

    // A repeated flag has already been refused, so each term is 0 or 1 and a sum above 1 means two
    // different parts. Until this check, options.part is merely the last one named.
    const int parts = arguments.given("--one-process") + arguments.given("--serve") + arguments.given("--connect");
    if (parts > 1) throw ArgumentFault{"--one-process, --serve and --connect exclude each other"};
    // Tests whether the options were given, not their values.
    if (options.jobFile && (options.bitmaps || options.chunks)) {
        throw ArgumentFault{"--job excludes --bitmaps and --chunks"};
    }
    requireWith(arguments, "--client", "--connect", options.part == Part::client);
    requireWith(arguments, "--halt-mid-job", "--connect", options.part == Part::client);
    requireWith(arguments, "--clients", "--serve", options.part == Part::board);
    requireWith(arguments, "--kill-client", "the run of three processes", options.part == Part::launcher);
    requireWith(arguments, "--timeout", "the run of three processes, --serve and --connect",
                options.part != Part::oneProcess);
    requireWith(arguments, "--stats", "the run of three processes and --serve",
                options.part == Part::launcher || options.part == Part::board);
    if (options.part == Part::client && !options.client) throw ArgumentFault{"--connect needs --client cpp|c"};
    // The C client stops at a lost board.
    requireWith(arguments, "--reconnect", "--connect --client cpp",
                options.part == Part::client && options.client == ClientKind::cpp);
    // Needs options.part and options.address in their final state, so it comes after the loop and
    // the exclusion check.
    requireTls(arguments, options);
    return options;
}

}  // namespace

// `error` is written only on failure. Exceptions other than ArgumentFault pass through to the
// caller.
std::optional<Options> parseOptions(const std::vector<std::string>& arguments, std::string& error) {
    try {
        return parse(arguments);
    } catch (const ArgumentFault& fault) {
        error = fault.why;
        return std::nullopt;
    }
}

std::optional<Job> loadJob(const Options& options, std::string& error) {
    // One of the two is enough: "--chunks 50" alone makes 2 bitmaps of 50 chunks. parse has
    // refused --job beside either, so no file is passed over here.
    if (options.bitmaps || options.chunks) {
        return generatedJob(options.bitmaps.value_or(kDefaultBitmaps), options.chunks.value_or(kDefaultChunks));
    }
    if (options.jobFile) return readJobFile(*options.jobFile, error);
    std::istringstream text(kDefaultJobText);
    return readJob(text, kDefaultJobName, error);
}

// A given --timeout is used as it is; otherwise the bound grows with the chunks of all clients
// together.
int timeoutSeconds(const Options& options, const Job& job) {
    if (options.timeoutSeconds) return *options.timeoutSeconds;
    // --clients is accepted with --serve only, so the other parts count with the default of 2.
    const long chunks = job.chunksPerClient() * options.clients;
    // Multiplies before dividing, or 5 / 1000 would be 0 in whole numbers. 1000 chunks in all add
    // 5 seconds, making 65; 100 chunks add half a second, which is dropped, leaving 60.
    return static_cast<int>(std::min<long>(kMaxTimeout, kBaseTimeoutSeconds + chunks * kMillisecondsPerChunk / 1000));
}

// Repeats only the job flags that were given; the receiving process fills in the same defaults for
// the rest.
std::vector<std::string> jobArguments(const Options& options, const Job& job) {
    std::vector<std::string> arguments;
    if (options.bitmaps) arguments.insert(arguments.end(), {"--bitmaps", std::to_string(*options.bitmaps)});
    if (options.chunks) arguments.insert(arguments.end(), {"--chunks", std::to_string(*options.chunks)});
    // The parts run in another working folder: a job file given goes by its
    // absolute path; job.txt is built into every part.
    if (options.jobFile) {
        arguments.insert(arguments.end(), {"--job", std::filesystem::absolute(*options.jobFile).string()});
    }
    // Passed even when the user gave no --timeout, so the receiver takes this figure instead of
    // working out its own. parse refuses --timeout with --one-process, so these arguments do not
    // suit that part.
    arguments.insert(arguments.end(), {"--timeout", std::to_string(timeoutSeconds(options, job))});
    return arguments;
}

}  // namespace example
