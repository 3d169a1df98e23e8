// The stand-in agent's file version, so that the setup program sees an
// installed agent.
#include "platform/version_note.h"

CRV_VERSION_NOTE(1, 0, 0, 3000);
