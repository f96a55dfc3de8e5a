#!/usr/bin/env bash
# Lists the dynamic symbols libTavikApi.so defines and fails when one lies outside its interface: everything it
# exports belongs to kel::api (members, virtual tables, type information and thunks of the classes marked
# TAVIK_API), to the delayed console (kel::FastDelayedConsole, whose remote modes are the remote console, and its
# process-wide instance) or to the command framework's self-test (kel::Interprocess::InterprocessCommandTest),
# and nothing of their internal parts (the wire records, the console's own nested classes) is among them. Instances of the
# standard library's and Boost's templates are never exported: a program makes its own from the headers (also the
# Boost.Thread futures that kel::api::TavikEventInterface hands out).
set -euo pipefail
library="$1"

# "0000000000012345 T kel::api::Frame::Empty() const" -> "kel::api::Frame::Empty() const"
symbols="$(nm -DC --defined-only "$library" | sed -E 's/^[0-9a-fA-F]* +[A-Za-z] //')"
count="$(printf '%s\n' "$symbols" | grep -c .)"
echo "libTavikApi exports $count symbols"

# The class or function a symbol belongs to, without the ABI's prefixes.
owners="$(printf '%s\n' "$symbols" |
  sed -E 's/^(typeinfo name for |typeinfo for |vtable for |VTT for |non-virtual thunk to |virtual thunk to |guard variable for )//')"

failed=0
outside="$(printf '%s\n' "$owners" |
  grep -Ev '^(kel::api::|kel::FastDelayedConsole::|kel::DefaultKelvaronFastDelayedConsole::|kel::Interprocess::InterprocessCommandTest::)' ||
  true)"
if [ -n "$outside" ]; then
  echo "Exported outside kel::api (kel::Interprocess, boost::, std::, the diagnostics, ...):"
  printf '%s\n' "$outside" | head -40
  failed=1
fi
internal="$(printf '%s\n' "$owners" |
  grep -E '^kel::api::([A-Za-z0-9_]*Internal|[A-Za-z0-9_]*CommandParams|FrameCommunicationStruct|CommunicationDataBuffer|internal|detail)\b' ||
  true)"
internal="$internal${internal:+$'\n'}$(printf '%s\n' "$owners" |
  grep -E '^kel::FastDelayedConsole::(Sentence|ThreadConsoleManager|SendToRemoteTools|ReceiveFromRemoteTools|Internals|claimMode|startPrintingThread|process|sendSentence)' ||
  true)"
if [ -n "$internal" ]; then
  echo "Internal parts exported:"
  printf '%s\n' "$internal" | head -40
  failed=1
fi

# A few members of the interface that must be there: a missing TAVIK_API shows here.
for expected in \
  'kel::api::Frame::SaveAsPly(' \
  'kel::api::TavikSize::Area() const' \
  'kel::api::MatType<float>::TypeName' \
  'vtable for kel::api::Mat2D<kel::api::Point3<float> >' \
  'kel::api::Mat2D<kel::api::Scalar<float> >::GetChannelCopy(' \
  'typeinfo for kel::api::TavikInterface' \
  'kel::api::TavikInterface::FeatureDatabase::GetSupportedFeatures[abi:cxx11]() const' \
  'kel::api::TavikFeatureInterface::CanGet() const' \
  'kel::api::TavikFeature<kel::api::TavikTimeout>::GetValue()' \
  'kel::api::TavikTimeout::operator=(' \
  'kel::api::TavikDeviceTypeName' \
  'kel::api::TavikDeviceInformation::GetTypeHWIdentification[abi:cxx11]() const' \
  'kel::api::TavikFactory::GetDeviceList(' \
  'kel::api::PTavik::operator->() const' \
  'typeinfo for kel::api::TavikScanner' \
  'kel::api::Tavik::TriggerFrame(' \
  'kel::api::TavikEventInterface::ExecuteAsyncAll(' \
  'typeinfo for kel::api::TavikEventInterface' \
  'kel::FastDelayedConsole::startSendToRemote(' \
  'kel::FastDelayedConsole::startReceiveFromRemote(' \
  'kel::FastDelayedConsole::GetRemotePort() const' \
  'kel::DefaultKelvaronFastDelayedConsole::GetFastDelayedConsole()' \
  'kel::Interprocess::InterprocessCommandTest::InterprocessCommandTest()' \
  'kel::Interprocess::InterprocessCommandTest::InterprocessCommandTest(std::__cxx11::basic_string'; do
  if ! grep -qF -- "$expected" <<<"$symbols"; then
    echo "Not exported: $expected"
    failed=1
  fi
done
exit "$failed"
