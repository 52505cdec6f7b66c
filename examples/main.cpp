// The main job: a simulated board and two clients, talking through the flat
// interface pelto.common.
//   board/          the transfer server: ITransfer, ISession and IBitmap in C++
//   cpp_client.cpp  a client against the object interface
//   c_client.c      a client in plain C against the flat interface
//   job.txt, job.h  the job both clients send, and what they count
//   parts.cpp       the board alone, a client alone, or all three in one process
//   launcher.cpp    the three as processes of their own, over pelto.transport
//   summary.cpp     what each side counted, checked against the job and the other side
// By default the board and the clients run as three processes; options.cpp
// has the command line. The exit status is 0 when every step happened as
// expected, 1 when one did not, 2 for a command line or a job that is wrong.
#include <quar/sds_testing.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "options.h"
#include "output.h"
#include "parts.h"

namespace {

// The transport's reports name the C fields its options have; a part of the
// job tells them by the flags that set them.
std::vector<std::pair<std::string, std::string>> commandLineWords(const example::Options& options) {
    std::vector<std::pair<std::string, std::string>> words{{"tls_certificate", "--cert"}, {"tls_private_key", "--key"}};
    if (options.part == example::Part::board) words.emplace_back("tls_trusted_ca", "--client-ca");
    if (options.part == example::Part::client) {
        words.emplace_back("tls_trusted_ca", "--ca");
        words.emplace_back("tls_server_name", "--server-name");
    }
    return words;
}

// This program, to start again for each part.
std::string thisProgram(const char* argv0) {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(argv0) : self.string();
}

}  // namespace

int main(int argc, char** argv) {
    // Whole lines as they are written: other processes read them as they come.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::string error;
    const std::optional<example::Options> options =
        example::parseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::cerr << "pelto_example: " << error << " (pelto_example --help lists the options)\n";
        return 2;
    }
    if (options->help) {
        std::cout << example::kUsage;
        return 0;
    }
    if (options->part == example::Part::board || options->part == example::Part::client) {
        example::followLauncher(options->part);
    }
    example::setReportStyle({options->sourcePositions, commandLineWords(*options)});
    // The launcher passes its parts' lines on as they come: they tell their own.
    if (options->part != example::Part::launcher) example::tellReportsAsSentences();
    // The job's reader reports a result name that is no TransferResult through
    // the diagnostics library: told as a sentence, like the parts' reports.
    quar::sds::testing::startCapture();
    const std::optional<example::Job> job = example::loadJob(*options, error);
    for (const quar::sds::testing::Report& report : quar::sds::testing::stopCapture()) {
        std::cerr << "pelto_example: "
                  << example::reportSentence(report.tag, report.code, report.message, report.function, report.file,
                                             report.line)
                  << "\n";
    }
    if (!job) {
        std::cerr << "pelto_example: " << error << "\npelto_example: the job stops here.\n";
        return 2;
    }
    if (options->killClient && job->bitmaps.size() < 2) {
        std::cerr << "pelto_example: --kill-client needs a job of two bitmaps at least: the client is killed in its "
                     "second\n";
        return 2;
    }

    switch (options->part) {
        case example::Part::board: return example::runBoard(*options, *job);
        case example::Part::client: return example::runClient(*options, *job);
        case example::Part::oneProcess: return example::runOneProcess(*options, *job);
        case example::Part::launcher: break;
    }
    return example::runLauncher(*options, *job, thisProgram(argv[0]));
}
