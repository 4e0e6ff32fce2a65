// The shard's part in the operator's inspection: tasks run on the shard's
// own thread between steps (reading behaviours, removing an agent), and
// its progress for the health check.
#include <algorithm>

#include "runtime/Directory.h"
#include "runtime/Shard.h"
#include "vemo/runtime/Platform.h"
#include "vemo/runtime/TraceSink.h"

namespace vemo::runtime::detail {

void Shard::postTask(std::function<void()> task) {
  TraceBatch::publish();  // what this thread traced comes before what this causes
  // Driven by hand, the caller is the controlling thread: run it now.
  if (!thread_.joinable()) {
    task();
    return;
  }
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  inboxPending_.store(true, std::memory_order_release);
  if (sleeping_) wakeup_.notify_one();
}

void Shard::progress(bool& busy, std::int64_t& since) const noexcept {
  busy = inRound_.load(std::memory_order_acquire);
  since = roundStart_.load(std::memory_order_relaxed);
}

void Shard::postInspect(std::string name,
                        std::function<void(std::vector<BehaviourFigures>)> answer) {
  postTask([this, name = std::move(name), answer = std::move(answer)] {
    std::vector<BehaviourFigures> out;
    StateAccess::directory(platform_).withAgent(name, [&](core::Agent& agent, std::uint64_t) {
      AgentRuntime& state = StateAccess::of(agent);
      if (state.shard != this) return;
      const std::int64_t now = platform_.clock().nowMillis();
      const std::uint64_t wheelNow = wheelTimeNow();
      for (const core::behaviours::Behaviour* b : state.behaviours) {
        const BehaviourRuntime& r = StateAccess::of(*b);
        BehaviourFigures f;
        f.kind = b->getBehaviourName();
        switch (r.wait) {
          case Wait::Soon:
            f.state = "running";
            break;
          case Wait::Message:
            f.state = "waiting-message";
            break;
          case Wait::Time: {
            f.state = "waiting-time";
            const std::uint64_t ahead = r.timerDue > wheelNow ? r.timerDue - wheelNow : 0;
            f.dueMillis = now + static_cast<std::int64_t>(ahead);
            break;
          }
        }
        out.push_back(std::move(f));
      }
    });
    answer(std::move(out));
  });
}

void Shard::postRemove(std::string name, std::string why) {
  postTask([this, name = std::move(name), why = std::move(why)] {
    core::Agent* found = nullptr;
    StateAccess::directory(platform_).withAgent(name, [&](core::Agent& agent, std::uint64_t) {
      if (StateAccess::of(agent).shard == this) found = &agent;
    });
    // Outside the directory's lock: removal erases the agent's entry.
    if (found != nullptr && StateAccess::of(*found).state != AgentState::Removed) {
      removeAgent(*found, why);
    }
  });
}

}  // namespace vemo::runtime::detail
