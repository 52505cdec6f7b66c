// A reader of the Prometheus exposition format (text, version 0.0.4) that
// checks what the format asks as it reads: each metric's HELP and TYPE before
// its samples, each metric once and its samples together, names and label
// names of the allowed characters, label values with only the three escapes,
// and each histogram's buckets cumulative, ending at +Inf, with its _sum and
// a _count equal to its +Inf bucket.
#ifndef PELTO_TESTS_TRANSPORT_EXPOSITION_H
#define PELTO_TESTS_TRANSPORT_EXPOSITION_H

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace transport_test::exposition {

using Labels = std::map<std::string, std::string>;

// One line of samples as read: the name keeps a histogram's suffix (h_bucket, h_sum), and the
// label values are already unescaped.
struct Sample {
    std::string name;
    Labels labels;
    double value = 0;
};

// What read() gives back. When a line is at fault, reading stops there, so the samples and types
// hold only what came before it; check that fault is empty before trusting an absence.
struct Text {
    std::vector<Sample> samples;
    std::map<std::string, std::string> types;  // by metric
    std::string fault;                         // the first departure from the format, or empty

    // The value of the one sample of `name` whose labels include `labels`;
    // -1 when there is none, or more than one.
    double value(const std::string& name, const Labels& labels = {}) const {
        const Sample* found = nullptr;
        for (const Sample& sample : samples) {
            if (sample.name != name) continue;
            bool matches = true;
            // A subset match: labels the sample has beyond those asked for are ignored, so an
            // empty `labels` matches every sample of that name, and gives -1 if there are several.
            for (const auto& [label, text] : labels) {
                const auto at = sample.labels.find(label);
                matches = matches && at != sample.labels.end() && at->second == text;
            }
            if (!matches) continue;
            if (found != nullptr) return -1;
            found = &sample;
        }
        return found != nullptr ? found->value : -1;
    }
    // Every sample of `name`.
    std::vector<Sample> all(const std::string& name) const {
        std::vector<Sample> found;
        for (const Sample& sample : samples) {
            if (sample.name == name) found.push_back(sample);
        }
        return found;
    }
};

namespace detail {

// Letters, digits and underscores, not starting with a digit and not empty. Colons are for metric
// names; label names are checked with `colons` false.
inline bool isName(const std::string& name, bool colons) {
    // The cast matters: the cctype functions are undefined for a negative char, which a byte above
    // 127 may be.
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (const char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (colons && c == ':'))) return false;
    }
    return true;
}

// Always false, so that a caller can record the reason and return in one statement.
inline bool failed(std::string& fault, const std::string& why) {
    fault = why;
    return false;
}

// `{name="value",...}` from `at`, past it; false when malformed.
inline bool readLabels(const std::string& line, std::size_t& at, Labels& labels, std::string& fault) {
    ++at;  // '{'
    while (at < line.size() && line[at] != '}') {
        const std::size_t equals = line.find('=', at);
        if (equals == std::string::npos) return failed(fault, "a label without '='");
        const std::string label = line.substr(at, equals - at);
        if (!isName(label, false)) return failed(fault, "a label name '" + label + "'");
        at = equals + 1;
        if (at >= line.size() || line[at] != '"') return failed(fault, "an unquoted label value");
        std::string value;
        // The first ++at steps over the opening quote. An escape moves `at` once more inside the
        // body, so an escaped quote never reaches the test that ends the value: "a\"b" is read as
        // a"b.
        for (++at;; ++at) {
            if (at >= line.size()) return failed(fault, "an unterminated label value");
            const char c = line[at];
            if (c == '"') break;
            if (c == '\\') {
                if (++at >= line.size()) return failed(fault, "a label value ending in '\\'");
                const char escaped = line[at];
                if (escaped == 'n') {
                    value += '\n';
                } else if (escaped == '\\' || escaped == '"') {
                    value += escaped;
                } else {
                    return failed(fault, std::string("the escape '\\") + escaped + "'");
                }
                continue;
            }
            value += c;
        }
        ++at;  // the closing quote
        // emplace leaves an existing label alone and says so, which is how a repeated label is
        // noticed.
        if (!labels.emplace(label, value).second) return failed(fault, "the label " + label + " twice");
        if (at < line.size() && line[at] == ',') ++at;
    }
    // The loop ends either at '}' or at the end of the line; only the first is well formed.
    if (at >= line.size()) return failed(fault, "labels without '}'");
    ++at;
    return true;
}

// The metric a sample belongs to. A suffix is removed only when what is left has been declared a
// histogram: with `h` a histogram, h_count belongs to h, while a counter named retry_count stays
// itself. The answer depends on the TYPE lines read so far.
inline std::string metricOf(const std::string& sample, const std::map<std::string, std::string>& types) {
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        const std::string ending(suffix);
        // The size test comes first because the subtraction in compare would wrap around for a
        // name shorter than the suffix. Being strict, it also keeps the base from being empty.
        if (sample.size() > ending.size() &&
            sample.compare(sample.size() - ending.size(), ending.size(), ending) == 0) {
            std::string base = sample.substr(0, sample.size() - ending.size());
            const auto type = types.find(base);
            if (type != types.end() && type->second == "histogram") return base;
        }
    }
    return sample;
}

// Each histogram's series (its labels but le), checked bucket by bucket.
inline std::string histogramFault(const Text& read) {
    for (const auto& [metric, type] : read.types) {
        if (type != "histogram") continue;
        // Keyed by the labels without le, so that h_bucket{op="a",le="1"} meets h_sum{op="a"}. The
        // buckets stay in the order of the text, since that order is itself checked.
        std::map<Labels, std::vector<std::pair<std::string, double>>> buckets;
        std::map<Labels, double> sums;
        std::map<Labels, double> counts;
        for (const Sample& sample : read.samples) {
            Labels series = sample.labels;
            if (sample.name == metric + "_bucket") {
                const auto le = series.find("le");
                if (le == series.end()) return metric + "_bucket without le";
                // Copied before the erase, which invalidates `le`.
                const std::string bound = le->second;
                series.erase(le);
                buckets[series].emplace_back(bound, sample.value);
            } else if (sample.name == metric + "_sum") {
                sums[series] = sample.value;
            } else if (sample.name == metric + "_count") {
                counts[series] = sample.value;
            } else if (sample.name == metric) {
                // metricOf() leaves a bare name as it is, so read() lets such a sample through and
                // it is refused here.
                return "a sample of the histogram " + metric + " without a suffix";
            }
        }
        for (const auto& [series, list] : buckets) {
            double bound = -1;
            double count = 0;
            for (const auto& [le, value] : list) {
                // +Inf becomes a number above any ordinary bound, so a finite bucket after it, or
                // a second +Inf, fails the ascending test. Bounds 0.1, 0.5, +Inf pass; 0.5, 0.1
                // fail, and so do two equal bounds.
                const double here = le == "+Inf" ? 1e300 : std::strtod(le.c_str(), nullptr);
                if (here <= bound) return (metric + ": bucket bounds not ascending at le=").append(le);
                // Equal counts are fine, as an empty bucket adds nothing: 2, 2, 5 passes and 2, 1
                // does not.
                if (value < count) return (metric + ": buckets not cumulative at le=").append(le);
                bound = here;
                count = value;
            }
            // back() needs no check for empty: a series enters the map only together with its
            // first bucket. Past this line `count` is the +Inf bucket's value, which _count is
            // compared with.
            if (list.back().first != "+Inf") return metric + ": the last bucket is not le=\"+Inf\"";
            if (sums.count(series) == 0) return metric + ": no _sum";
            if (counts.count(series) == 0 || counts.at(series) != count)
                return metric + ": _count is not the +Inf bucket";
        }
    }
    return {};
}

}  // namespace detail

// The text, and the first departure from the format in it.
inline Text read(const std::string& text) {
    using namespace detail;
    Text read;
    // Checked first, because getline returns an unterminated last line just like a whole one.
    if (text.empty() || text.back() != '\n') {
        read.fault = "the text does not end with a newline";
        return read;
    }
    std::set<std::string> helped;
    std::set<std::string> ended;  // metrics whose samples are behind
    std::string current;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Returns a copy of what has been read so far, with the offending line added to the
        // reason.
        const auto fail = [&](const std::string& why) {
            read.fault = why + ", in: ";
            read.fault += line;
            return read;
        };
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            // Both prefixes are seven characters long, and the third, H or T, tells them apart
            // below.
            const std::string rest = line.substr(7);
            const std::size_t space = rest.find(' ');
            const std::string name = rest.substr(0, space);
            if (!isName(name, true) || space == std::string::npos) return fail("a malformed comment");
            if (line[2] == 'H') {
                if (!helped.insert(name).second) return fail("a second HELP");
                const std::string help = rest.substr(space + 1);
                for (std::size_t i = 0; i < help.size(); ++i) {
                    if (help[i] == '\\' && (i + 1 >= help.size() || (help[i + 1] != '\\' && help[i + 1] != 'n'))) {
                        return fail(R"(an escape in HELP other than \\ and \n)");
                    }
                    // Steps over the escaped character, so that the second backslash of a pair is
                    // not taken for the start of another escape.
                    if (help[i] == '\\') ++i;
                }
            } else {
                const std::string type = rest.substr(space + 1);
                if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" &&
                    type != "untyped") {
                    return fail("the type '" + type + "'");
                }
                if (helped.count(name) == 0) return fail("TYPE before HELP");
                if (!read.types.emplace(name, type).second) return fail("a second TYPE");
                // A TYPE line opens its metric's block and closes the one before; HELP lines leave
                // `current` alone.
                if (!current.empty()) ended.insert(current);
                current = name;
            }
            continue;
        }
        if (line.empty() || line[0] == '#') return fail("a line that is neither a sample nor HELP or TYPE");
        Sample sample;
        std::size_t at = 0;
        while (at < line.size() && line[at] != '{' && line[at] != ' ') ++at;
        sample.name = line.substr(0, at);
        if (!isName(sample.name, true)) return fail("a metric name '" + sample.name + "'");
        // readLabels() writes its reason straight into read.fault, so only the line is added here;
        // fail() would replace the reason.
        if (at < line.size() && line[at] == '{' && !readLabels(line, at, sample.labels, read.fault)) {
            read.fault += ", in: " + line;
            return read;
        }
        if (at >= line.size() || line[at] != ' ') return fail("no value");
        const std::string value = line.substr(at + 1);
        char* end = nullptr;
        sample.value = std::strtod(value.c_str(), &end);
        // The number must reach the end of the line, so a timestamp after it is refused. strtod
        // itself accepts +Inf and NaN.
        if (value.empty() || *end != '\0') return fail("the value '" + value + "'");
        const std::string metric = metricOf(sample.name, read.types);
        if (read.types.count(metric) == 0) return fail("a sample before its TYPE");
        // After TYPE a and then TYPE b, another sample of a is refused: its type is known, but the
        // current metric is b.
        if (metric != current || ended.count(metric) != 0) return fail("a sample away from its metric's others");
        if (read.types.at(metric) == "counter" && sample.value < 0) return fail("a negative counter");
        read.samples.push_back(std::move(sample));
    }
    // Left until the end because a series can be judged only once all its samples are in. No
    // earlier fault is overwritten, since each one has already returned.
    read.fault = histogramFault(read);
    return read;
}

}  // namespace transport_test::exposition

#endif  // PELTO_TESTS_TRANSPORT_EXPOSITION_H
