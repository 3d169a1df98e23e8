#pragma once
// The parts the shipped program's install worker runs with.

#include "bootstrapper/bootstrap.h"

namespace Bootstrapper {

class GuiController;

// The locator, the agent over the agent client (with the window's
// controller), the setup program's analytics and the two content updaters.
WorkerParts MakeWorkerParts(GuiController& controller);

}  // namespace Bootstrapper
