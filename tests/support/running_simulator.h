// The device simulator on a thread of the test's own, for as long as the
// object lives, its lines kept.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "simulator.h"

class RunningSimulator {
 public:
  explicit RunningSimulator(const std::vector<std::string>& args) {
    bool help = false;
    std::string error;
    EXPECT_TRUE(devsim::ParseSimulatorArguments(args, options_, help, error)) << error;
    simulator_ = std::make_unique<devsim::Simulator>(options_, [this](const std::string& line) {
      std::lock_guard<std::mutex> hold(lock_);
      log_ += line + "\n";
    });
    started_ = simulator_->Start(error);
    EXPECT_TRUE(started_) << error;
    if (started_) thread_ = std::thread([this] { simulator_->Run(); });
  }
  ~RunningSimulator() {
    simulator_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string log() {
    std::lock_guard<std::mutex> hold(lock_);
    return log_;
  }

 private:
  devsim::SimulatorOptions options_;
  std::unique_ptr<devsim::Simulator> simulator_;
  bool started_ = false;
  std::thread thread_;
  std::mutex lock_;
  std::string log_;
};

