"""Device lists built from names, for the tests and the child interpreters they start."""
import kelPython3Linux as k


def entry(name):
    info = k.TavikDeviceInformation()
    info.Name = name
    return info


def device_list(*names):
    return k.TavikDeviceInformationVector([entry(name) for name in names])


def names(v):
    return [item.Name for item in v]
