// The options struct: its defaults, and what a caller gave.
#include "base/options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>

namespace pelto::transport {

namespace {

// Larger than any certificate chain or bundle of authorities.
constexpr std::streamsize kMaxPemBytes = 1 << 20;

// A PEM field: the text itself when it begins as PEM does, else the file it
// names, read whole. Null or empty leaves `pem` empty.
bool readPem(const char* value, const char* name, std::string& pem, std::string& error) {
    // Success with `pem` left empty means the field was not given. readTls counts on this: it
    // tells a missing certificate or key by its empty string, so null and "" are alike here.
    if (value == nullptr || *value == '\0') return true;
    const std::string given(value);
    // rfind with position 0 can match only at the start, so this is a prefix test. Text with even
    // a newline before the marker is taken for a file name. Inline text is kept as it is, and the
    // tests below apply to files alone.
    if (given.rfind("-----BEGIN", 0) == 0) {
        pem = given;
        return true;
    }
    // Only a regular file: a pipe or a device could keep the call waiting.
    struct stat status {};
    // stat follows symbolic links, so a link to a regular file is accepted.
    if (::stat(given.c_str(), &status) != 0) {
        error = std::string(name) + ": cannot read '" + given + "': " + std::strerror(errno);
        return false;
    }
    // The size is tested before reading, so that a huge file isn't pulled into memory. A file of
    // exactly 1048576 bytes passes, one byte more is refused.
    if (!S_ISREG(status.st_mode) || status.st_size > kMaxPemBytes) {
        error = std::string(name) + ": '" + given + "' is not a regular file of at most 1 MiB";
        return false;
    }
    std::ifstream file(given, std::ios::binary);
    if (!file) {
        error = std::string(name) + ": cannot read '" + given + "': " + std::strerror(errno);
        return false;
    }
    // The empty braces are a default-constructed iterator, which marks the end of the stream.
    pem.assign(std::istreambuf_iterator<char>(file), {});
    // The size is tested again on what was read, since the file can have grown after stat.
    if (file.bad() || pem.size() > static_cast<std::size_t>(kMaxPemBytes)) {
        error = std::string(name) + ": '" + given + "' cannot be read whole, or is larger than 1 MiB";
        return false;
    }
    // Here the marker may stand anywhere, so a file may carry other text before its first block.
    // An empty file ends here too. Nothing past the marker is parsed.
    if (pem.find("-----BEGIN") == std::string::npos) {
        error = std::string(name) + ": '" + given + "' holds no PEM (no -----BEGIN line)";
        return false;
    }
    return true;
}

// Sets `tls` only on success, and leaves it as it was when all four fields are null. One non-null
// field, even an empty string, is enough to make a TlsMaterial.
bool readTls(const pelto_transport_options_t& c, std::shared_ptr<const TlsMaterial>& tls, std::string& error) {
    if (c.tls_certificate == nullptr && c.tls_private_key == nullptr && c.tls_trusted_ca == nullptr &&
        c.tls_server_name == nullptr) {
        return true;
    }
    auto material = std::make_shared<TlsMaterial>();
    // The chain stops at the first field that fails, so `error` speaks of that one.
    if (!readPem(c.tls_certificate, "tls_certificate", material->certificate, error) ||
        !readPem(c.tls_private_key, "tls_private_key", material->privateKey, error) ||
        !readPem(c.tls_trusted_ca, "tls_trusted_ca", material->trustedCa, error)) {
        return false;
    }
    // Comparing the two booleans with != is an exclusive or: certificate and key come together or
    // not at all. Trusted authorities or a server name without either still pass.
    if (material->certificate.empty() != material->privateKey.empty()) {
        error = material->certificate.empty() ? "tls_private_key is given without tls_certificate"
                                              : "tls_certificate is given without tls_private_key";
        return false;
    }
    if (c.tls_server_name != nullptr) material->serverName = c.tls_server_name;
    // From here on the material is shared as const, so holders of the pointer can't change it
    // under one another.
    tls = std::move(material);
    return true;
}

// Where each field of the C struct begins, and its size. A caller's `size`
// ends at the end of a field, or in the padding after it (an older header's
// struct), never inside one: a field read in part would mix its bytes with
// the default's.
struct Span {
    // The field's name as the C struct spells it, for the message in sizeFits.
    const char* name;
    std::size_t begin;
    std::size_t size;
};
#define PELTO_TRANSPORT_SPAN(field) \
    Span { #field, offsetof(pelto_transport_options_t, field), sizeof(pelto_transport_options_t::field) }
// A field added to the C struct needs its entry here, or sizeFits would accept a size that cuts it
// in two. The order matters only for the last entry, which the assertion below measures from.
constexpr Span kFields[] = {
    PELTO_TRANSPORT_SPAN(size),
    PELTO_TRANSPORT_SPAN(worker_threads),
    PELTO_TRANSPORT_SPAN(max_calls_per_connection),
    PELTO_TRANSPORT_SPAN(max_bytes_per_connection),
    PELTO_TRANSPORT_SPAN(max_connections),
    PELTO_TRANSPORT_SPAN(handshake_timeout_ms),
    PELTO_TRANSPORT_SPAN(stop_timeout_ms),
    PELTO_TRANSPORT_SPAN(unix_allow_other_users),
    PELTO_TRANSPORT_SPAN(unix_allowed_group),
    PELTO_TRANSPORT_SPAN(heartbeat_interval_ms),
    PELTO_TRANSPORT_SPAN(liveness_timeout_ms),
    PELTO_TRANSPORT_SPAN(call_timeout_ms),
    PELTO_TRANSPORT_SPAN(tls_certificate),
    PELTO_TRANSPORT_SPAN(tls_private_key),
    PELTO_TRANSPORT_SPAN(tls_trusted_ca),
    PELTO_TRANSPORT_SPAN(tls_server_name),
    PELTO_TRANSPORT_SPAN(server_loops),
    PELTO_TRANSPORT_SPAN(max_message_bytes),
    PELTO_TRANSPORT_SPAN(max_nesting_depth),
    PELTO_TRANSPORT_SPAN(max_workers_per_connection),
    PELTO_TRANSPORT_SPAN(one_cpu_below),
    PELTO_TRANSPORT_SPAN(max_bytes_total),
};
#undef PELTO_TRANSPORT_SPAN
constexpr Span kLastField = kFields[std::size(kFields) - 1];
// Whatever follows the last listed field must be less than one alignment unit, that is, mere
// padding. With an alignment of 8, an unlisted 8-byte field at the end leaves at least 8 bytes and
// the build fails.
static_assert(sizeof(pelto_transport_options_t) - (kLastField.begin + kLastField.size) <
                  alignof(pelto_transport_options_t),
              "every field of pelto_transport_options_t is in kFields, the last one last");

// Both comparisons are strict, so a size on a field's edge passes. For a 4-byte field at offset 8,
// the sizes 9, 10 and 11 are refused, 8 and 12 are not. A size beyond the whole struct lies inside
// no field and passes as well; read() then clips the copy.
bool sizeFits(std::size_t size, std::string& error) {
    for (const Span& field : kFields) {
        if (field.begin < size && size < field.begin + field.size) {
            error = "the options' size " + std::to_string(size) + " ends inside " + field.name +
                    " (pelto_transport_options_init sets it)";
            return false;
        }
    }
    return true;
}

// The C struct as the defaults fill it.
pelto_transport_options_t defaults() {
    // The values come from a default-constructed Options, so they are kept in one place and not
    // repeated here.
    const Options options;
    // Zeroed first: a field not assigned below goes out as zero, which read() refuses wherever it
    // asks for at least 1.
    pelto_transport_options_t c{};
    c.size = sizeof(c);
    c.worker_threads = static_cast<std::int32_t>(options.workerThreads);
    c.max_calls_per_connection = static_cast<std::int32_t>(options.maxCallsPerConnection);
    c.max_bytes_per_connection = static_cast<std::int64_t>(options.maxBytesPerConnection);
    c.max_connections = static_cast<std::int32_t>(options.maxConnections);
    c.handshake_timeout_ms = static_cast<std::int32_t>(options.handshakeTimeout.count());
    c.stop_timeout_ms = static_cast<std::int32_t>(options.stopTimeout.count());
    c.unix_allow_other_users = options.unixAllowOtherUsers ? 1 : 0;
    c.unix_allowed_group = options.unixAllowedGroup;
    c.heartbeat_interval_ms = static_cast<std::int32_t>(options.heartbeatInterval.count());
    c.liveness_timeout_ms = static_cast<std::int32_t>(options.livenessTimeout.count());
    c.call_timeout_ms = static_cast<std::int32_t>(options.callTimeout.count());
    c.tls_certificate = nullptr;
    c.tls_private_key = nullptr;
    c.tls_trusted_ca = nullptr;
    c.tls_server_name = nullptr;
    c.server_loops = static_cast<std::int32_t>(options.serverLoops);
    c.max_workers_per_connection = static_cast<std::int32_t>(options.maxWorkersPerConnection);
    c.one_cpu_below = static_cast<std::int32_t>(options.oneCpuBelow);
    c.max_nesting_depth = static_cast<std::int32_t>(options.maxNestingDepth);
    c.max_message_bytes = static_cast<std::int64_t>(options.maxMessageBytes);
    c.max_bytes_total = static_cast<std::int64_t>(options.maxBytesTotal);
    return c;
}

}  // namespace

// On failure returns false with `error` set and `options` untouched, since assignment starts only
// after the last check. A null `given` means the defaults, which pass through the same checks.
bool Options::read(const pelto_transport_options_t* given, Options& options, std::string& error) {
    pelto_transport_options_t c = defaults();
    if (given != nullptr) {
        // This must come before sizeFits, which lets a size of 0 through because no field begins
        // below 0.
        if (given->size < sizeof(given->size)) {
            error = "the options' size is not set (pelto_transport_options_init sets it)";
            return false;
        }
        if (!sizeFits(given->size, error)) return false;
        // A caller built against an older header gives fewer fields; the rest
        // keep their defaults, and a newer caller's extra fields are not read.
        std::memcpy(&c, given, std::min(given->size, sizeof(c)));
        // The copy brought the caller's size along; `c` is a full struct again, whatever length
        // was given.
        c.size = sizeof(c);
    }
    // These helpers take 64-bit values so that the narrower fields and the byte counts can share
    // them. Each writes `error` only when it refuses.
    const auto positive = [&](std::int64_t value, const char* name) {
        if (value >= 1) return true;
        error = std::string(name) + " must be at least 1";
        return false;
    };
    const auto notNegative = [&](std::int64_t value, const char* name) {
        if (value >= 0) return true;
        error = std::string(name) + " must not be negative";
        return false;
    };
    const auto within = [&](std::int64_t value, std::int64_t least, std::int64_t most, const char* name) {
        if (value >= least && value <= most) return true;
        error = std::string(name) + " must be from " + std::to_string(least) + " to " + std::to_string(most);
        return false;
    };
    // The first refusal ends the chain, so one error is reported. worker_threads has to be tested
    // before max_workers_per_connection, as it is the upper bound there: with 4 threads, 5 workers
    // give "must be from 0 to 4".
    if (!positive(c.worker_threads, "worker_threads") ||
        !positive(c.max_calls_per_connection, "max_calls_per_connection") ||
        !positive(c.max_bytes_per_connection, "max_bytes_per_connection") ||
        !positive(c.max_connections, "max_connections") ||
        !notNegative(c.handshake_timeout_ms, "handshake_timeout_ms") ||
        !notNegative(c.stop_timeout_ms, "stop_timeout_ms") ||
        !notNegative(c.heartbeat_interval_ms, "heartbeat_interval_ms") ||
        !notNegative(c.liveness_timeout_ms, "liveness_timeout_ms") ||
        !notNegative(c.call_timeout_ms, "call_timeout_ms") ||
        !within(c.server_loops, 0, static_cast<std::int64_t>(kMostServerLoops), "server_loops") ||
        !within(c.max_nesting_depth, 1, static_cast<std::int64_t>(kMostNestingDepth), "max_nesting_depth") ||
        !within(c.max_message_bytes, static_cast<std::int64_t>(kLeastMessageBytes),
                static_cast<std::int64_t>(kMostMessageBytes), "max_message_bytes") ||
        !within(c.max_workers_per_connection, 0, c.worker_threads, "max_workers_per_connection") ||
        !within(c.one_cpu_below, 0, static_cast<std::int64_t>(kMostOneCpuBelow), "one_cpu_below")) {
        return false;
    }
    // A connection holds one message of the largest size at least, or every
    // call that large would be refused.
    if (c.max_bytes_per_connection < c.max_message_bytes) {
        error =
            "max_bytes_per_connection must be at least max_message_bytes (" + std::to_string(c.max_message_bytes) + ")";
        return false;
    }
    // A message of the largest size finds room in an idle server's budget:
    // one connection takes at most half of it (io/budget.h).
    if (c.max_bytes_total / 2 < c.max_message_bytes) {
        // The total is halved, rounding down, instead of doubling the message size in the test.
        // For a message limit of 100, a total of 199 gives 99 and is refused, 200 gives 100 and
        // passes.
        error = "max_bytes_total must be at least twice max_message_bytes (" + std::to_string(2 * c.max_message_bytes) +
                ")";
        return false;
    }
    // Zero in either field skips the comparison. An interval of 1000 with a timeout of 500 is
    // refused; 1000 with 1000 passes, and so does 1000 with 0.
    if (c.heartbeat_interval_ms > 0 && c.liveness_timeout_ms > 0 && c.liveness_timeout_ms < c.heartbeat_interval_ms) {
        error = "liveness_timeout_ms must not be shorter than heartbeat_interval_ms";
        return false;
    }
    // Files are read last, once the plain numbers have passed, and into a local pointer, so a
    // failure here still leaves `options` alone.
    std::shared_ptr<const TlsMaterial> tls;
    if (!readTls(c, tls, error)) return false;
    // Nothing below returns false. The casts to unsigned types rely on the checks above: a
    // negative count would otherwise become an enormous one.
    options.workerThreads = static_cast<std::size_t>(c.worker_threads);
    options.maxCallsPerConnection = static_cast<std::size_t>(c.max_calls_per_connection);
    options.maxBytesPerConnection = static_cast<std::uint64_t>(c.max_bytes_per_connection);
    options.maxConnections = static_cast<std::size_t>(c.max_connections);
    options.handshakeTimeout = std::chrono::milliseconds(c.handshake_timeout_ms);
    options.stopTimeout = std::chrono::milliseconds(c.stop_timeout_ms);
    // Any nonzero value counts as yes.
    options.unixAllowOtherUsers = c.unix_allow_other_users != 0;
    options.unixAllowedGroup = c.unix_allowed_group;
    options.heartbeatInterval = std::chrono::milliseconds(c.heartbeat_interval_ms);
    options.livenessTimeout = std::chrono::milliseconds(c.liveness_timeout_ms);
    options.callTimeout = std::chrono::milliseconds(c.call_timeout_ms);
    options.serverLoops = static_cast<std::size_t>(c.server_loops);
    options.maxWorkersPerConnection = static_cast<std::size_t>(c.max_workers_per_connection);
    options.oneCpuBelow = static_cast<std::size_t>(c.one_cpu_below);
    options.maxNestingDepth = static_cast<std::size_t>(c.max_nesting_depth);
    options.maxMessageBytes = static_cast<std::uint64_t>(c.max_message_bytes);
    options.maxBytesTotal = static_cast<std::uint64_t>(c.max_bytes_total);
    // Assigned even when null, so material that `options` held before is dropped if this caller
    // gave no TLS fields.
    options.tls = std::move(tls);
    return true;
}

// Hands out the very struct that read() starts from, so a caller who changes nothing gets the same
// result as one who passes null.
pelto_transport_options_t Options::cDefaults() { return defaults(); }

}  // namespace pelto::transport
