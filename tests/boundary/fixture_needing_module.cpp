// A module of the short name "need" whose one dependency, the fixture library beside it in
// fixtures/hidden, lies where no loader looks: loading it must name the library it lacks.

#if defined(_WIN32)
#define FIXTURE_EXPORT extern "C" __declspec(dllexport)
#define FIXTURE_IMPORT extern "C" __declspec(dllimport)
#else
#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))
#define FIXTURE_IMPORT extern "C"
#endif

FIXTURE_IMPORT int krfFixtureDependencyValue();

FIXTURE_EXPORT int needFileOpen() {
    return krfFixtureDependencyValue();
}
