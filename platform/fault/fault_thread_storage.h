// A backend of platform/thread_storage.h for tests, linked in place of the platform's: one
// value per thread as the real slot keeps it, except where a test says the platform has
// no slot to give or will not keep a value.
#pragma once

namespace quorvel::platform::fault_thread_storage {

// thread_storage_open answers false from now on.
void refuse_open(bool refuse);
// thread_storage_set answers false and keeps nothing from now on.
void refuse_set(bool refuse);

}  // namespace quorvel::platform::fault_thread_storage
