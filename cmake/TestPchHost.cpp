// The host of the precompiled header every test executable reuses (cmake/DrovanHelpers.cmake):
// compiled with the tests' settings, never run.
int main() { return 0; }
