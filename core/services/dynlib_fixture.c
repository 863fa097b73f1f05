/* Loaded by the dynamic-library service tests. */
__attribute__((visibility("default"))) int tarn_fixture_answer(void)
{
    return 42;
}
