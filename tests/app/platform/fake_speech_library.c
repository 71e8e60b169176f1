/* Stands in for the speech library in loader tests: only the version call exists. */
const char* SherpaOnnxGetVersionStr(void)
{
    return FAKE_SPEECH_VERSION;
}
