// The command line of pelto_example: which part of the job this process runs,
// and the job.
#ifndef PELTO_EXAMPLE_OPTIONS_H
#define PELTO_EXAMPLE_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

#include "job_file.h"

namespace example {

enum class Part {
    launcher,    // the board and both clients, each in a process of its own (the default)
    oneProcess,  // the board and both clients in this process
    board,       // --serve: the board alone
    client,      // --connect: one client alone
};

enum class ClientKind { cpp, c };

// What a part needs for a tls: address.
struct TlsFiles {
    std::string certificate;  // --cert: this part's certificate chain (PEM)
    std::string key;          // --key: its private key
    std::string ca;           // --ca, with --connect: the authority trusted for the board's certificate
    std::string clientCa;     // --client-ca, with --serve: clients must present a certificate it signed
    std::string serverName;   // --server-name: the name the board's certificate carries
};

struct Options {
    Part part = Part::launcher;
    std::string address;  // --serve, --connect; the launcher's --address (unix:board if empty)
    TlsFiles tls;
    std::string certs;                     // the launcher's --certs: a folder of tools/make_certs.sh
    std::string boardNetns;                // the launcher's --board-netns
    std::string clientsNetns;              // the launcher's --clients-netns
    std::optional<ClientKind> client;      // --client
    std::optional<ClientKind> killClient;  // --kill-client
    bool haltMidJob = false;               // --halt-mid-job
    std::optional<int> reconnectSeconds;   // --reconnect: how long to wait for a lost board
    int clients = 2;                       // --clients: how many the board serves
    std::optional<std::string> jobFile;    // --job
    std::optional<int> bitmaps;            // --bitmaps
    std::optional<int> chunks;             // --chunks
    std::optional<int> timeoutSeconds;     // --timeout
    std::optional<int> statsSeconds;       // --stats: how often the board prints a line of its stats
    bool sourcePositions = false;          // --source-positions: reports name where they were made
    bool help = false;

    // The account of every step, unless the job is one of --bitmaps and --chunks.
    bool verbose() const { return !bitmaps && !chunks; }
};

extern const char* const kUsage;

// Empty when the arguments are not understood, with `error` naming the
// argument that is wrong and why.
std::optional<Options> parseOptions(const std::vector<std::string>& arguments, std::string& error);

// The job the options name: --job, --bitmaps and --chunks, or job.txt.
std::optional<Job> loadJob(const Options& options, std::string& error);

// The bound of the whole run: --timeout, or a minute and 5 ms per chunk.
int timeoutSeconds(const Options& options, const Job& job);

// The arguments that give another process the same job and bound.
std::vector<std::string> jobArguments(const Options& options, const Job& job);

}  // namespace example

#endif  // PELTO_EXAMPLE_OPTIONS_H
