// The program that holds the test programs' precompiled GoogleTest header
// (tests/CMakeLists.txt); it is built, never run.
int main()
{
    return 0;
}
