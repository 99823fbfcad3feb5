#include "web/ReceiveItem.h"

// The request objects live in their header; this unit keeps the header self-contained.
