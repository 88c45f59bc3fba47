// The library that the "need" fixture module imports, kept out of every folder searched.

#if defined(_WIN32)
#define FIXTURE_EXPORT extern "C" __declspec(dllexport)
#else
#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

FIXTURE_EXPORT int krfFixtureDependencyValue() {
    return 42;
}
