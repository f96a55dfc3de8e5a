"""Factory, handle and device classes without a control application: results, defaults, dispatch and the
argument errors, and the refusals that keep an empty handle or a read-only feature table safe."""
import pytest

import _kelPython3Linux as ext
import kelPython3Linux as k


@pytest.fixture(scope="module")
def factory():
    return k.TavikFactory()


def test_factory_answers_without_a_control_application(factory):
    # Whether some control application runs on the machine is not this test's to decide: only results that
    # hold either way are checked.
    assert factory.GetAPIVersion() == "1.1.4"
    assert type(factory.isTavikControlRunning()) is bool
    assert factory.StartConsoleOutput("anything at all") is None
    empty = factory.CreateAndConnect("UNKNOWN-1", k.TavikTimeout(0))
    assert type(empty) is k.PTavik and empty.__nonzero__() is False
    for kind in ("TavikScanner", 0, "Other", 5, k.TavikDeviceType(0)):
        handle = factory.Create(kind)
        assert type(handle) is k.PTavik, "an empty handle, never None"
    assert type(factory.GetDeviceList()) is k.TavikDeviceInformationVector


def test_empty_handle():
    handle = k.PTavik()
    assert handle.__nonzero__() is False and not handle
    assert handle.__deref__() is None
    assert handle.Reset() is None
    assert handle.__nonzero__() is False
    assert k.PTavik(handle).__nonzero__() is False


@pytest.mark.parametrize("use", [
    lambda h: h.GetName(),
    lambda h: h.Connect(),
    lambda h: h.GetFrame(k.TavikTimeout(0)),
    lambda h: h.TriggerFrame(),
    lambda h: h.Features,
])
def test_device_members_refuse_an_empty_handle(use):
    with pytest.raises(ValueError, match="the PTavik handle holds no device"):
        use(k.PTavik())


def test_plain_device_results_and_defaults():
    device = k.Tavik()
    assert device.GetName() == "Tavik Device"
    device.SetName("bench")
    assert ext.TavikInterface_GetName(device) == "bench"
    assert device.isConnected() is False and device.isAcquiring() is False
    assert device.GetFrame() is None
    assert device.GetFrame(k.TavikTimeout(0)) is None
    assert device.GetSpecificFrame(3) is None
    assert device.TriggerFrame() == -1 and device.TriggerImage() == -1
    assert device.ClearBuffer() == 0
    assert device.Connect() is False, "a plain device has no way to connect"
    assert isinstance(device.GetType(), k.TavikDeviceType)


def test_views_reach_the_interface_functions_and_handles_do_not():
    device = k.Tavik()
    assert ext.TavikInterface_isConnected(device) is False
    assert ext.TavikInterface_TriggerFrame(device, True, False) == -1
    with pytest.raises(TypeError) as error:
        ext.TavikInterface_isConnected(k.PTavik())
    assert str(error.value) == ("in method 'TavikInterface_isConnected', argument 1 of type "
                                "'kel::api::TavikInterface const *'")


def test_features_read_as_a_bare_view_and_cannot_be_assigned():
    device = k.Tavik()
    features = device.Features
    assert "kel::api::TavikInterface::FeatureDatabase *" in repr(features)
    with pytest.raises(AttributeError):
        device.Features = features
    with pytest.raises(AttributeError):
        k.PTavik().Features = features


def test_feature_base_has_no_constructor():
    with pytest.raises(AttributeError, match="No constructor defined"):
        k.TavikFeatureInterface()


def no_overload(function, prototypes):
    return (NotImplementedError, "Wrong number or type of arguments for overloaded function '%s'.\n"
            "  Possible C/C++ prototypes are:\n%s" % (function, "".join("    %s\n" % p for p in prototypes)))


GET_FRAME = no_overload("Tavik_GetFrame", [
    "kel::api::Tavik::GetFrame(kel::api::TavikTimeout)", "kel::api::Tavik::GetFrame()",
    "kel::api::Tavik::GetFrame(kel::api::TavikTimeout,double &,bool)",
    "kel::api::Tavik::GetFrame(kel::api::TavikTimeout,double &)"])

ERRORS = [
    (lambda f: k.PTavik(5), no_overload("new_PTavik", [
        "kel::api::PTavik::PTavik(kel::api::PTavik const &)",
        "kel::api::PTavik::PTavik(std::shared_ptr< kel::api::Tavik > const &)",
        "kel::api::PTavik::PTavik(std::nullptr_t)", "kel::api::PTavik::PTavik()"])),
    (lambda f: k.PTavik(None), (ValueError, "invalid null reference in method 'new_PTavik', argument 1 of type "
                                            "'std::shared_ptr< kel::api::Tavik > const &'")),
    (lambda f: k.Tavik().GetFrame(5000), GET_FRAME),
    (lambda f: k.Tavik().GetFrame(k.TavikTimeout(0), 0.0), GET_FRAME),
    (lambda f: k.Tavik().GetFrame(k.TavikTimeout(0), None),
     (ValueError, "invalid null reference in method 'Tavik_GetFrame', argument 3 of type 'double &'")),
    (lambda f: k.Tavik().Disconnect(1), no_overload("Tavik_Disconnect", [
        "kel::api::Tavik::Disconnect(bool)", "kel::api::Tavik::Disconnect()"])),
    (lambda f: f.GetDeviceList(0), no_overload("TavikFactory_GetDeviceList", [
        "kel::api::TavikFactory::GetDeviceList(bool)", "kel::api::TavikFactory::GetDeviceList()"])),
    (lambda f: f.Create(1.5), no_overload("TavikFactory_Create", [
        "kel::api::TavikFactory::Create(kel::api::TavikDeviceType)",
        "kel::api::TavikFactory::Create(std::string const &)", "kel::api::TavikFactory::Create(int)"])),
    (lambda f: f.CreateAndConnect("A", None), (ValueError, "invalid null reference in method "
     "'TavikFactory_CreateAndConnect', argument 3 of type 'kel::api::TavikTimeout'")),
    (lambda f: f.CreateAndConnect("A", None, "1.2.3.4"), (ValueError, "invalid null reference in method "
     "'TavikFactory_CreateAndConnect', argument 3 of type 'kel::api::TavikDeviceType'")),
    (lambda f: f.CreateAndConnect(None), (ValueError, "invalid null reference in method "
     "'TavikFactory_CreateAndConnect', argument 2 of type 'std::string const &'")),
    (lambda f: f.Create(None), (ValueError, "invalid null reference in method 'TavikFactory_Create', "
                                            "argument 2 of type 'kel::api::TavikDeviceType'")),
    (lambda f: f.CanConnect(None), (TypeError, "in method 'TavikFactory_CanConnect', argument 2 of type 'std::string'")),
    (lambda f: k.Tavik().SetName(None), (ValueError, "invalid null reference in method 'TavikInterface_SetName', "
                                                     "argument 2 of type 'std::string const &'")),
    (lambda f: k.PTavik().GetFrame(k.TavikTimeout(0), None),
     (ValueError, "invalid null reference in method 'PTavik_GetFrame', argument 3 of type 'double &'")),
]


@pytest.mark.parametrize("call, expected", ERRORS)
def test_argument_errors(factory, call, expected):
    error, text = expected
    with pytest.raises(error) as raised:
        call(factory)
    assert str(raised.value) == text
