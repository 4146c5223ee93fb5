/*
 * Runs queued handlers one after another on a dedicated thread and builds one-shot timers on the
 * same queue. Work enters through post or an expiring timer and leaves through the run call in the
 * thread's body, so handlers never overlap. Timer state has no lock of its own, which is why it
 * belongs to the loop thread.
 */
#include "common/loop.hpp"

#include "common/loop_asio.hpp"

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/log/log.hpp"

namespace zelk {

namespace net = boost::asio;

// The new thread reads name through the captured pointer, so the text must stay valid until then.
Loop::Loop(const char* name) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->thread = std::thread([impl, name] {
    ::pthread_setname_np(::pthread_self(), name);
    // An exception leaves run() without stopping the context, so calling it again carries on with
    // the remaining handlers; a normal return ends the thread.
    for (;;) {
      try {
        impl->ioc.run();
        return;
      } catch (const std::exception& e) {
        log::error("Loop handler failed: ", e.what());
      } catch (...) {
        log::error("Loop handler failed");
      }
    }
  });
  impl->id = impl->thread.get_id();
}

Loop::~Loop() { stop(); }

void Loop::post(Task fn) {
  net::post(impl_->ioc, [fn = std::make_shared<Task>(std::move(fn))] { (*fn)(); });
}

bool Loop::inLoop() const { return std::this_thread::get_id() == impl_->id; }

void Loop::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->thread.join();
}

struct Timer::Impl {
  explicit Impl(Loop& loop) : timer(loop.impl().ioc) {}
  net::steady_timer timer;
  std::uint64_t generation = 0;
  bool armed = false;
};

Timer::Timer(Loop& loop) : impl_(std::make_shared<Impl>(loop)) {}
Timer::~Timer() { cancel(); }

void Timer::after(std::chrono::steady_clock::duration d, Task fn) { at(std::chrono::steady_clock::now() + d, std::move(fn)); }

void Timer::at(std::chrono::steady_clock::time_point t, Task fn) {
  Impl& impl = *impl_;
  // If wait 1 has expired and its handler is queued when at() starts wait 2, that handler still
  // carries 1, finds 2 here and does nothing.
  const std::uint64_t generation = ++impl.generation;
  impl.armed = true;
  impl.timer.expires_at(t);
  impl.timer.async_wait([weak = std::weak_ptr<Impl>(impl_), generation,
                         fn = std::make_shared<Task>(std::move(fn))](boost::system::error_code ec) {
    // A wait that expired just before it was replaced or cancelled still comes here: only the
    // current wait of a timer that still exists calls back.
    if (ec == net::error::operation_aborted) return;
    auto impl = weak.lock();
    if (!impl || impl->generation != generation) return;
    impl->armed = false;
    (*fn)();
  });
}

void Timer::cancel() {
  ++impl_->generation;
  impl_->armed = false;
  impl_->timer.cancel();
}

bool Timer::armed() const { return impl_->armed; }

}  // namespace zelk
