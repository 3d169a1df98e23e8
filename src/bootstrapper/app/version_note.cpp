// The setup program's own file version (the program version's four numbers).
#include "platform/version_note.h"

CRV_VERSION_NOTE(1, 18, 4, 3100);
