// The gRPC floor's client.
#include "grpc_floor.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "grpc_floor.grpc.pb.h"

namespace pelto_bench::grpc_floor {
namespace {

// Appends the curve entries with Add, so `info` must start out empty: encoding twice into one
// message would double each curve. The strings go in pairs, cmset then halftone, for text,
// non-text and graphics.
void encode(BitmapInfo& info, const BitmapData& data) {
    info.set_cnt_pixels_per_scanline(data.cntPixelsPerScanline);
    info.set_cnt_scanlines(data.cntScanlines);
    CalibrationInfo& calibration = *info.mutable_calibration_info();
    calibration.set_text_cmset(data.strings[0]);
    calibration.set_text_halftone(data.strings[1]);
    calibration.set_non_text_cmset(data.strings[2]);
    calibration.set_non_text_halftone(data.strings[3]);
    calibration.set_graphics_cmset(data.strings[4]);
    calibration.set_graphics_halftone(data.strings[5]);
    CmykCurves& curves = *calibration.mutable_job_curves();
    curves.mutable_c()->Add(data.curves[0].begin(), data.curves[0].end());
    curves.mutable_m()->Add(data.curves[1].begin(), data.curves[1].end());
    curves.mutable_y()->Add(data.curves[2].begin(), data.curves[2].end());
    curves.mutable_k()->Add(data.curves[3].begin(), data.curves[3].end());
    calibration.set_reapply_previous_job_curves(data.reapplyPreviousJobCurves);
    info.mutable_ink_limit_info()->set_ink_limit_non_text(data.inkLimitNonText);
    info.mutable_ink_limit_info()->set_ink_limit_text(data.inkLimitText);
}

// The synchronous stub reports failure through its returned status, so each call passes through
// here to become an exception naming the call.
void check(const grpc::Status& status, const char* call) {
    if (!status.ok()) throw std::runtime_error(std::string("gRPC ") + call + " failed: " + status.error_message());
}

}  // namespace

// Defined here so that the header needs no gRPC types.
struct Client::State {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<Board::Stub> stub;
    std::vector<std::uint64_t> kept;
};

Client::Client(const std::string& path, int timeoutMs) : state_(std::make_unique<State>()) {
    state_->channel = grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials());
    // A new channel is idle; this wait starts the connection and returns false once the absolute
    // deadline passes.
    if (!state_->channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs))) {
        throw std::runtime_error("cannot connect to the gRPC peer at " + path);
    }
    state_->stub = Board::NewStub(state_->channel);
}

// Defaulted here, where State is complete, as unique_ptr needs to delete it.
Client::~Client() = default;

void Client::writeChunk() {
    Chunk chunk;
    chunk.set_first(1);
    chunk.set_second(2);
    chunk.set_third(3);
    ChunkValue value;
    {
        // A ClientContext serves one call only, so the second call below gets its own.
        grpc::ClientContext context;
        check(state_->stub->WriteChunk(&context, chunk, &value), "WriteChunk");
    }
    ChunkHandled handled;
    handled.set_flag(1);
    // Taken from the first reply, so the two calls must run in sequence.
    handled.set_value(value.value());
    Empty none;
    grpc::ClientContext context;
    check(state_->stub->WriteChunkHandled(&context, handled, &none), "WriteChunkHandled");
    // Reached only when both calls succeeded, since check throws otherwise.
    ++handled_;
}

void Client::createBitmap(const BitmapData& data) {
    BitmapInfo info;
    encode(info, data);
    BitmapRef bitmap;
    grpc::ClientContext context;
    check(state_->stub->CreateBitmap(&context, info, &bitmap), "CreateBitmap");
    // Grows by one id per successful call and is not trimmed while the client lives.
    state_->kept.push_back(bitmap.id());
}

}  // namespace pelto_bench::grpc_floor
