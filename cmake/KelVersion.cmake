# The version of libTavikApi, TavikApi.dll and the programs built with them (one home for both build trees).
set(KEL_PROJECT_VERSION 1.1.4)
