// The POSIX module entry: the loader runs these at load and at unload.
#include "result_texts.h"

__attribute__((constructor)) static void quorvel_load() {
    quorvel::module::result_texts_open();
}

__attribute__((destructor)) static void quorvel_unload() {
    quorvel::module::result_texts_close();
}
