// A raster-format module of the short name "part" that exports only partFileOpen: the loader
// must refuse it and name the entry points it lacks.

#if defined(_WIN32)
#define FIXTURE_EXPORT extern "C" __declspec(dllexport)
#else
#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

FIXTURE_EXPORT void* partFileOpen(const char16_t*, const char16_t*) {
    return nullptr;
}
