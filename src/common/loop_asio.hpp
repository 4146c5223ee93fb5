// The loop's inside, for the few files that drive Asio objects on it (the loop itself and the
// sessions run on it): everything else sees only loop.hpp.
#pragma once

#include <utility>  // before asio: g++ 12 with Boost 1.74 needs std::exchange declared first

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/loop.hpp"

namespace zelk {

struct Loop::Impl {
  boost::asio::io_context ioc{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread::id id;
  std::thread thread;
};

}  // namespace zelk
