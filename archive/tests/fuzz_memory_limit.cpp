// The archive fuzz targets run under a low memory limit, so an input that
// makes memory grow far beyond its own size is reported. The sanitizer's
// quarantine of freed blocks would fill most of that limit by itself: keep
// it small (the environment's options still win).

extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
    return "quarantine_size_mb=16";
}
