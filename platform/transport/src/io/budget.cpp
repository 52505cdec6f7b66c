// The budget of a server, the holdings of its connections, and their claims.
#include "io/budget.h"

#include <algorithm>
#include <limits>

#include "io/loop.h"

namespace pelto::transport {

namespace {
constexpr std::uint64_t kNoneWaiting = std::numeric_limits<std::uint64_t>::max();

// The room left beyond `used`.
std::uint64_t roomBeyond(std::uint64_t used, std::uint64_t limit) { return used < limit ? limit - used : 0; }

// Whether `room` takes `bytes` more for a holding of `held`: twice the bytes
// beyond what it holds, without overflow.
bool fits(std::uint64_t room, std::uint64_t held, std::uint64_t bytes) {
    return held <= room && bytes <= (room - held) / 2;
}
}  // namespace

// ---- budget --------------------------------------------------------------------

Budget::Budget(std::uint64_t limit) : limit_(limit), leastNeeded_(kNoneWaiting) {}

bool Budget::hasRoom(std::uint64_t held, std::uint64_t bytes) const {
    return fits(roomBeyond(used(), limit_), held, bytes);
}

// Two loops may both find room for a message and both take it: the budget is
// passed by a message at most per loop, which the slack counts.
void Budget::take(std::uint64_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }

// Sequentially consistent with wait(), which stores leastNeeded_ and then
// reads used_: this lowers used_ and then reads leastNeeded_, so that of a
// release and a wait that cross, one sees the other.
void Budget::giveBack(std::uint64_t bytes) {
    const std::uint64_t used = used_.fetch_sub(bytes, std::memory_order_seq_cst) - bytes;
    if (roomBeyond(used, limit_) >= leastNeeded_.load(std::memory_order_seq_cst)) wakeWaiting();
}

bool Budget::wait(const std::shared_ptr<Holding>& holding, std::uint64_t held, std::uint64_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find_if(waiting_.begin(), waiting_.end(),
                              [&](const Waiting& waiting) { return waiting.key == holding.get(); });
    if (found == waiting_.end()) {
        waiting_.push_back(Waiting{holding.get(), holding, holding->loop_, held, bytes});
        found = waiting_.end() - 1;
    } else {
        // It waits already, for another ask: for the smaller of the two.
        found->held = held;
        found->bytes = std::min(found->bytes, bytes);
    }
    const std::uint64_t needed = found->held + 2 * found->bytes;
    if (needed < leastNeeded_.load(std::memory_order_relaxed)) leastNeeded_.store(needed, std::memory_order_seq_cst);
    // Room given back before the store above is seen here.
    if (!fits(roomBeyond(used_.load(std::memory_order_seq_cst), limit_), found->held, found->bytes)) return true;
    waiting_.erase(found);
    return false;
}

// The holdings that hold the least are woken first, each as long as what the
// ones before it ask for leaves it room; each asks again on its own loop.
void Budget::wakeWaiting() {
    std::vector<Waiting> woken;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::sort(waiting_.begin(), waiting_.end(), [](const Waiting& a, const Waiting& b) { return a.held < b.held; });
        std::uint64_t room = roomBeyond(used_.load(std::memory_order_seq_cst), limit_);
        std::uint64_t least = kNoneWaiting;
        std::vector<Waiting> still;
        for (Waiting& waiting : waiting_) {
            if (waiting.holding.expired()) continue;  // its connection has gone
            if (fits(room, waiting.held, waiting.bytes)) {
                room -= waiting.bytes;
                woken.push_back(std::move(waiting));
            } else {
                least = std::min(least, waiting.held + 2 * waiting.bytes);
                still.push_back(std::move(waiting));
            }
        }
        waiting_ = std::move(still);
        leastNeeded_.store(least, std::memory_order_seq_cst);
    }
    for (Waiting& waiting : woken) {
        std::unique_ptr<Task> waking = makeTask([holding = std::move(waiting.holding)] {
            if (const std::shared_ptr<Holding> alive = holding.lock()) alive->wake();
        });
        waiting.loop->post(waking);  // false once the loop ends, and the holding's waits with it
    }
}

// ---- claims ----------------------------------------------------------------------

Claim::Claim(Claim&& other) noexcept : holding_(std::move(other.holding_)), bytes_(std::exchange(other.bytes_, 0)) {}

Claim& Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        giveBack(bytes_);
        holding_ = std::move(other.holding_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

Claim::~Claim() { giveBack(bytes_); }

Claim Claim::take(std::uint64_t bytes) {
    bytes = std::min(bytes, bytes_);
    bytes_ -= bytes;
    return {holding_, bytes};
}

void Claim::add(Claim&& other) {
    if (holding_ == nullptr) holding_ = std::move(other.holding_);
    bytes_ += std::exchange(other.bytes_, 0);
}

void Claim::giveBack(std::uint64_t bytes) {
    bytes = std::min(bytes, bytes_);
    if (bytes == 0) return;
    bytes_ -= bytes;
    holding_->giveBack(bytes);
}

// ---- holding ---------------------------------------------------------------------

Holding::Holding(std::shared_ptr<Budget> budget, std::uint64_t bound, std::shared_ptr<const LoopEntry> loop)
    : budget_(std::move(budget)), bound_(bound), loop_(std::move(loop)) {}

kj::String Holding::noRoomFor(std::uint64_t bytes) const {
    if (!boundLeavesRoomFor(bytes)) {
        const std::uint64_t would = held() + std::min(bytes, std::numeric_limits<std::uint64_t>::max() - held());
        return kj::str("the connection would hold ", would, " bytes, more than its bound of ", bound_);
    }
    return kj::str("the server's peers hold ", budget_->used(), " bytes of its budget of ", budget_->limit(),
                   " (max_bytes_total), which leaves no room for ", bytes, " more to a connection that holds ", held());
}

// One thread writes held_: a load and a store, not a locked addition.
Claim Holding::claim(std::uint64_t bytes) {
    if (bytes == 0) return {};
    held_.store(held() + bytes, std::memory_order_relaxed);
    budget_->take(bytes);
    return {shared_from_this(), bytes};
}

kj::Promise<void> Holding::roomFor(std::uint64_t bytes) {
    auto room = kj::newPromiseAndFulfiller<void>();
    waits_.push_back(kj::mv(room.fulfiller));
    // A claim of its own given back wakes it here; the budget's room, which
    // other loops give back too, through the budget. Room that came since
    // the caller looked wakes it at once, unless its bound is what it lacks:
    // only what it gives back makes room there.
    if (budget_->hasRoom(held(), bytes)) {
        if (boundLeavesRoomFor(bytes)) wake();
    } else if (!budget_->wait(shared_from_this(), held(), bytes)) {
        wake();
    }
    return kj::mv(room.promise);
}

void Holding::giveBack(std::uint64_t bytes) {
    held_.store(held() - bytes, std::memory_order_relaxed);
    budget_->giveBack(bytes);
    if (!waits_.empty()) wake();
}

void Holding::wake() {
    std::vector<kj::Own<kj::PromiseFulfiller<void>>> waits;
    waits.swap(waits_);
    for (auto& wait : waits) wait->fulfill();
}

}  // namespace pelto::transport
