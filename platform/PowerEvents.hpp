#pragma once

#include <functional>
#include <memory>

namespace inkvault {

/// The machine's power transitions that the application follows.
enum class PowerEvent { willSleep, didWake };

/// Delivers the machine's sleep and wake notifications (on Linux, logind's `PrepareForSleep`
/// signal). A subscription lasts as long as the returned object: its handler may be called on any
/// thread until the object is destroyed, and never after its destructor has returned.
class PowerEventSource {
  public:
    class Subscription {
      public:
        virtual ~Subscription() = default;
    };

    virtual ~PowerEventSource() = default;
    virtual std::unique_ptr<Subscription> subscribe(PowerEvent event, std::function<void()> handler) = 0;
};

}  // namespace inkvault
