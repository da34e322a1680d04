// The Windows module entry: the loader's attach and detach notifications.
#include <windows.h>

#include "platform/thread_storage.h"
#include "result_texts.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            quorvel::module::result_texts_open();
            break;
        case DLL_THREAD_DETACH:
            quorvel::platform::thread_storage_thread_exit();
            break;
        case DLL_PROCESS_DETACH:
            // At process exit (reserved set) other threads were stopped wherever they were,
            // perhaps inside the text list; the process's memory goes with it anyway.
            if (reserved == nullptr) quorvel::module::result_texts_close();
            break;
        default:
            break;
    }
    return TRUE;  // loading never fails on the library's account
}
