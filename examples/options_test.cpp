// The command line: what each part takes, and the argument a fault names.
#include "options.h"

#include <gtest/gtest.h>

namespace {

using example::ClientKind;
using example::Options;
using example::Part;

// The tests in this file parse through here. An empty result means a fault, and its text is then
// in `error`.
std::optional<Options> parse(const std::vector<std::string>& arguments, std::string& error) {
    return example::parseOptions(arguments, error);
}

TEST(Options, EachPartTakesItsOwnFlags) {
    std::string error;
    std::optional<Options> options = parse({}, error);
    // ASSERT, not EXPECT: it leaves the test on an empty optional, which the lines below would
    // otherwise dereference.
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->part, Part::launcher);
    EXPECT_TRUE(options->verbose());

    // The new result replaces the whole of the old one, so what is checked below comes from this
    // command line alone and nothing carries over from the parse before.
    options = parse({"--kill-client", "c", "--timeout", "30", "--bitmaps", "4"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->killClient, ClientKind::c);
    EXPECT_EQ(options->timeoutSeconds, 30);
    EXPECT_FALSE(options->statsSeconds);
    EXPECT_EQ(options->bitmaps, 4);
    // clientOptions turns this into the client's output: it installs the progress callback only
    // when verbose() is false. The empty command line above is verbose, this one is not.
    EXPECT_FALSE(options->verbose());

    options = parse({"--serve", "tcp:*:7000", "--clients", "1", "--job", "my.txt", "--stats", "5"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->part, Part::board);
    EXPECT_EQ(options->address, "tcp:*:7000");
    EXPECT_EQ(options->clients, 1);
    EXPECT_EQ(options->jobFile, "my.txt");
    EXPECT_EQ(options->statsSeconds, 5);

    options = parse({"--client", "cpp", "--connect", "unix:/run/board", "--halt-mid-job"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->part, Part::client);
    EXPECT_EQ(options->client, ClientKind::cpp);
    EXPECT_TRUE(options->haltMidJob);
    // Absent is not the same as zero: runClient installs the reconnect callback only when there is
    // a value, and connectFirst takes 0 as a single try without waiting. That is why the fault
    // table below has `--reconnect 0` refused.
    EXPECT_FALSE(options->reconnectSeconds);

    // The same two flags as above in the other order, since a flag that depends on another may
    // come before it.
    options = parse({"--connect", "tcp:7000", "--client", "cpp", "--reconnect", "10"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->reconnectSeconds, 10);
    EXPECT_FALSE(options->sourcePositions);

    // The first element spells out its type because the loop's list can't deduce one from nested
    // braces; the others then convert to it. The four lines cover the flag alone, with each of the
    // other parts, and both before and after the flag that picks the part.
    for (const std::vector<std::string>& anyPart : {std::vector<std::string>{"--source-positions"},
                                                    {"--one-process", "--source-positions"},
                                                    {"--source-positions", "--serve", "unix:b"},
                                                    {"--connect", "unix:b", "--client", "c", "--source-positions"}}) {
        options = parse(anyPart, error);
        ASSERT_TRUE(options) << error;
        EXPECT_TRUE(options->sourcePositions);
    }

    options = parse({"--serve", "tls:*:7000", "--cert", "s.pem", "--key", "s.key", "--client-ca", "ca.pem"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->tls.certificate, "s.pem");
    EXPECT_EQ(options->tls.key, "s.key");
    // The CA that checks clients has a field of its own, apart from `ca`, which checks the board:
    // transportOptions hands the transport one or the other, depending on which side it is.
    EXPECT_EQ(options->tls.clientCa, "ca.pem");

    options =
        parse({"--connect", "tls:10.0.0.1:7000", "--client", "c", "--ca", "ca.pem", "--server-name", "board"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->tls.ca, "ca.pem");
    EXPECT_EQ(options->tls.serverName, "board");

    options = parse(
        {"--address", "tls:10.0.0.1:7000", "--certs", "certs", "--board-netns", "a", "--clients-netns", "b"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->part, Part::launcher);
    // The launcher takes a folder of certificates where a part run alone names its files. Without
    // --certs this address is a fault, as the table below has it.
    EXPECT_EQ(options->address, "tls:10.0.0.1:7000");
    EXPECT_EQ(options->certs, "certs");
    EXPECT_EQ(options->boardNetns, "a");
    EXPECT_EQ(options->clientsNetns, "b");

    options = parse({"--one-process", "--chunks", "7"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->part, Part::oneProcess);
    EXPECT_EQ(options->chunks, 7);

    options = parse({"-h"}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_TRUE(options->help);
}

TEST(Options, AnAddressIsOneOfTheTransportsForms) {
    // Port 0 and port 65535 are the ends of the range. An IPv6 host needs brackets, because its
    // own colons would hide the one before the port.
    const char* const good[] = {"unix:board",    "unix:/run/board", "tcp:7000",       "tcp:0",    "tcp:*:7000",
                                "tcp:host:7000", "tcp:10.0.0.1:1",  "tcp:[::1]:7000", "tls:7000", "tls:host:65535"};
    // The near misses: 65536 is one past the last port, `tcp::7000` and `tcp:[]:7000` have an
    // empty host, `tcp:a:b:1` has a colon in an unbracketed host, `tcp:[::1` does not close its
    // bracket, and a sign before the port is refused even where the number would be in range, as
    // in `+1`.
    const char* const bad[] = {
        "foo:bar",   "unix:",    "tcp:",        "tcp:host", "tcp:host:", "tcp:host:x", "tcp:65536",  "tcp::7000",
        "tcp:a:b:1", "tcp:[::1", "tcp:[]:7000", "tls:",     "udp:7000",  "tcp:-1",     "tcp:host:+1"};
    std::string error;
    for (const char* address : good) {
        // The rest of the command line is complete, so only the address can fail. A tls: address
        // passes here without --ca, whereas --serve with one needs its certificate and key.
        EXPECT_TRUE(parse({"--connect", address, "--client", "c"}, error)) << address << ": " << error;
    }
    for (const char* address : bad) {
        EXPECT_FALSE(parse({"--connect", address, "--client", "c"}, error)) << address;
        EXPECT_EQ(error, std::string("--connect '") + address +
                             "': not an address: unix:PATH, tcp:PORT, tcp:HOST:PORT, tls:PORT or tls:HOST:PORT");
    }
}

TEST(Options, AFaultNamesTheArgumentAndWhy) {
    struct Case {
        std::vector<std::string> arguments;
        const char* error;
    };
    // Messages are compared whole, so a change of wording in the parser must be made here too.
    // Some rows fix which fault wins: --connect with --reconnect but no --client is told of the
    // missing --client. Others fix what counts as an option: `-x` is a stray argument and
    // `--frobnicate` an unknown option, while `-1` is taken as --timeout's value and refused as a
    // number, yet `--bitmaps` is not taken as --job's file. `-h` and `--help` count as one flag,
    // so both together are given twice.
    const Case cases[] = {
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"--bitmaps", "3", "--bitmaps", "4"}, "--bitmaps is given twice"},
        {{"--bitmaps"}, "--bitmaps needs a number"},
        {{"--bitmaps", "0"}, "--bitmaps '0': not a whole number from 1 to 10000"},
        {{"--chunks", "5x"}, "--chunks '5x': not a whole number from 1 to 10000"},
        {{"--timeout", "-1"}, "--timeout '-1': not a whole number from 1 to 86400"},
        {{"--job", "--bitmaps", "3"}, "--job needs a file, not the option --bitmaps"},
        {{"--job", "a.txt", "--chunks", "2"}, "--job excludes --bitmaps and --chunks"},
        {{"--serve", "unix:a", "--connect", "unix:b"}, "--one-process, --serve and --connect exclude each other"},
        {{"--connect", "unix:a"}, "--connect needs --client cpp|c"},
        {{"--serve"}, "--serve needs an address: unix:PATH, tcp:PORT, tcp:HOST:PORT, tls:PORT or tls:HOST:PORT"},
        {{"-h", "--help"}, "--help is given twice"},
        {{"-x"}, "unexpected argument '-x'"},
        {{"--connect", "unix:a", "--client", "java"}, "--client 'java': cpp (the C++ client) or c (the C client)"},
        {{"--client", "c"}, "--client goes with --connect only"},
        {{"--halt-mid-job"}, "--halt-mid-job goes with --connect only"},
        {{"--clients", "3"}, "--clients goes with --serve only"},
        {{"--reconnect", "5"}, "--reconnect goes with --connect --client cpp only"},
        {{"--connect", "unix:a", "--client", "c", "--reconnect", "5"},
         "--reconnect goes with --connect --client cpp only"},
        {{"--connect", "unix:a", "--reconnect", "5"}, "--connect needs --client cpp|c"},
        {{"--connect", "unix:a", "--client", "cpp", "--reconnect", "0"},
         "--reconnect '0': not a whole number from 1 to 86400"},
        {{"--one-process", "--kill-client", "c"}, "--kill-client goes with the run of three processes only"},
        {{"--one-process", "--timeout", "5"},
         "--timeout goes with the run of three processes, --serve and --connect only"},
        {{"--connect", "tcp:7000", "--client", "c", "--ca", "ca.pem"}, "--ca needs a tls: address"},
        {{"--serve", "tls:7000"}, "--serve tls:7000 needs --cert and --key"},
        {{"--serve", "tls:7000", "--cert", "s.pem"}, "--cert and --key go together"},
        {{"--serve", "tls:7000", "--cert", "s.pem", "--key", "s.key", "--ca", "ca.pem"},
         "--ca goes with --connect only"},
        {{"--connect", "tls:7000", "--client", "c", "--client-ca", "ca.pem"}, "--client-ca goes with --serve only"},
        {{"--address", "tls:7000"}, "--address tls:7000 needs --certs DIR (tools/make_certs.sh makes one)"},
        {{"--certs", "certs"}, "--certs needs a tls: address"},
        {{"--one-process", "--board-netns", "a"}, "--board-netns goes with the run of three processes only"},
        {{"--connect", "unix:a", "--client", "c", "--stats", "1"},
         "--stats goes with the run of three processes and --serve only"},
        {{"--one-process", "--stats", "1"}, "--stats goes with the run of three processes and --serve only"},
        {{"--stats", "0"}, "--stats '0': not a whole number from 1 to 86400"},
    };
    for (const Case& c : cases) {
        // All rows fail at the same two lines below; the trace tells which one did.
        SCOPED_TRACE(c.error);
        // Fresh for each row, so a parse that sets no message can't pass with the one left by the
        // row before.
        std::string error;
        EXPECT_FALSE(parse(c.arguments, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(Options, AnotherProcessGetsTheSameJobAndBound) {
    std::string error;
    const std::optional<Options> options = parse({"--bitmaps", "2", "--timeout", "9"}, error);
    ASSERT_TRUE(options) << error;
    // The job is made from the parsed options, then turned back into arguments below. The two must
    // agree, or a process started with those arguments would work on another job than this one.
    const std::optional<example::Job> job = example::loadJob(*options, error);
    ASSERT_TRUE(job) << error;
    EXPECT_EQ(job->bitmaps.size(), 2u);
    // Flags that were not given, such as --chunks, must not appear. The parentheses around the
    // vector keep the commas in its braces from splitting the macro's arguments.
    EXPECT_EQ(example::jobArguments(*options, *job), (std::vector<std::string>{"--bitmaps", "2", "--timeout", "9"}));
}

}  // namespace
