#pragma once

namespace Platform {

// Raises the process's soft limit of open descriptors to its hard limit: every TCP channel holds
// a listener, every master a connection, so a network of thousands of channels needs far more than
// the usual soft limit of 1024. The hard limit is the service unit's to set.
// Returns the soft limit now in force.
unsigned long raiseDescriptorLimit();

}  // namespace Platform
