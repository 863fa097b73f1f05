/* A program built against an installed tarn: a harmless export of libtarncore.so, and the packet
 * driver's table through dlopen, as the master takes it. argv[1] names libpktdrv.so. */
#include <dlfcn.h>
#include <pktdrv/pktdrv.h>
#include <stdio.h>
#include <tarn/tarn.h>

int main(int argc, char** argv)
{
    char text[128];
    uint32_t length = 0;
    TARN_RESULT result = TarnGetErrorMessage(TARN_E_INVALID_ARGUMENTS, text, sizeof text, &length);
    void* driver = argc > 1 ? dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) : NULL;
    const TARN_PKTDRV_EXPORTS* table = driver ? dlsym(driver, "vove_driver5_exports") : NULL;
    printf("%.*s; driver table %s\n", (int)(length < sizeof text ? length : sizeof text), text,
           table ? "found" : "missing");
    if (driver) {
        dlclose(driver);
    }
    return TARN_SUCCEEDED(result) && table ? 0 : 1;
}
