'''A stand-in for BlueZ on a private bus, as a python3-dbusmock template.

The world comes from a JSON scenario (the -p parameter {"scenario": ...} or
org.bluez.Mock.LoadScenario): adapters, and peripherals with what they
advertise and their GATT tables. Discovery and notification sessions belong
to the calling client and end when it leaves the bus, as in BlueZ. A
device's GATT objects exist only while it is connected.

Run by hand with tests/bluez/run-mock.
'''

import json
import time

import dbus
import dbus.service
from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
MAIN_IFACE = 'org.bluez.Mock'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

ADAPTER_IFACE = 'org.bluez.Adapter1'
DEVICE_IFACE = 'org.bluez.Device1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'
BASE_SUFFIX = '-0000-1000-8000-00805f9b34fb'

RSSI_PERIOD_MS = 300
RESOLVE_DELAY_MS = 20


def bluez_error(name, message):
    return dbus.exceptions.DBusException(message, name='org.bluez.Error.' + name)


def mock_error(name, message):
    return dbus.exceptions.DBusException(message, name='org.bluez.Mock.Error.' + name)


def add_method(obj, iface, name, in_sig, out_sig, fn, sender=False, asynchronous=False):
    '''Puts a dbus-python method on one mock object, with the caller's bus
    name and reply callbacks when asked for (AddMethod gives neither).'''
    keywords = {}
    if sender:
        keywords['sender_keyword'] = 'sender'
    if asynchronous:
        keywords['async_callbacks'] = ('reply', 'error')
    method = dbus.service.method(iface, in_signature=in_sig, out_signature=out_sig, **keywords)(fn)
    obj.methods.setdefault(iface, {})[name] = (in_sig, out_sig, '', method)


def full_uuid(text):
    text = str(text).lower()
    if len(text) == 4:
        return '0000' + text + BASE_SUFFIX
    if len(text) == 36 and text.count('-') == 4:
        return text
    raise mock_error('InvalidScenario', f'not a UUID: {text!r}')


def byte_list(value, where):
    if not isinstance(value, list) or not all(isinstance(b, int) and 0 <= b <= 255 for b in value):
        raise mock_error('InvalidScenario', f'{where} must be a list of bytes')
    return list(value)


def typed_bytes(values):
    return dbus.Array([dbus.Byte(b) for b in values], signature='y')


class Characteristic:
    def __init__(self, entry, where):
        self.uuid = full_uuid(entry['uuid'])
        self.flags = [str(f) for f in entry.get('flags', [])]
        self.value = byte_list(entry.get('value', []), where + '.value')
        self.read = entry.get('read', 'value')
        if self.read not in ('value', 'error', 'hang'):
            raise mock_error('InvalidScenario', f'{where}.read must be value, error or hang')
        notify = entry.get('notify') or {}
        self.period_ms = int(notify.get('period_ms', 0))
        self.frames = [byte_list(f, where + '.notify.frames') for f in notify.get('frames', [])]
        self.control_point = entry.get('control_point')
        self.path = None
        self.sessions = set()  # bus names with notifications on
        self.timer = None
        self.frame = 0
        self.held = []  # unanswered calls, kept so their callbacks live
        self.writes = []


class Device:
    def __init__(self, entry, where):
        try:
            self.address = str(entry['address']).upper()
        except KeyError:
            raise mock_error('InvalidScenario', f'{where}.address is missing') from None
        self.adapter = entry.get('adapter', 'hci0')
        self.name = entry.get('name')
        self.rssi = entry.get('rssi')
        self.uuids = [full_uuid(u) for u in entry.get('uuids', [])]
        self.manufacturer_data = {int(k): byte_list(v, where + '.manufacturer_data')
                                  for k, v in entry.get('manufacturer_data', {}).items()}
        self.service_data = {full_uuid(k): byte_list(v, where + '.service_data')
                             for k, v in entry.get('service_data', {}).items()}
        self.advertising = bool(entry.get('advertising', True))
        connect = entry.get('connect') or {}
        self.connect_mode = connect.get('mode', 'succeed')
        if self.connect_mode not in ('succeed', 'fail', 'no_reply'):
            raise mock_error('InvalidScenario', f'{where}.connect.mode must be succeed, fail or no_reply')
        self.fail_times = int(connect.get('fail_times', 0))
        self.attempts = 0
        self.services = []
        for i, service in enumerate(entry.get('services', [])):
            chars = [Characteristic(c, f'{where}.services[{i}].characteristics[{j}]')
                     for j, c in enumerate(service.get('characteristics', []))]
            self.services.append((full_uuid(service['uuid']), bool(service.get('primary', True)), chars))
        self.known = False
        self.connected = False
        self.rssi_offset = 0
        self.held = []

    @property
    def path(self):
        return f'/org/bluez/{self.adapter}/dev_' + self.address.replace(':', '_')

    def characteristics(self):
        for _, _, chars in self.services:
            yield from chars


class World:
    def __init__(self, mock):
        self.mock = mock
        self.adapters = {}  # name -> its scenario entry
        self.devices = []
        self.sessions = {}  # adapter name -> {bus name: filter}
        self.filters = {}  # (adapter name, bus name) -> filter
        mock.connection.add_signal_receiver(
            self.owner_changed, signal_name='NameOwnerChanged', dbus_interface='org.freedesktop.DBus',
            bus_name='org.freedesktop.DBus', path='/org/freedesktop/DBus')
        GLib.timeout_add(RSSI_PERIOD_MS, self.tick)

    # ------------------------------------------------------------ objects

    def export(self, path, iface, props):
        self.mock.AddObject(path, iface, props, [])
        self.mock.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                             [dbus.ObjectPath(path), {iface: props}])
        return mockobject.objects[path]

    def unexport(self, path, iface):
        if path not in mockobject.objects:
            return
        self.mock.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                             [dbus.ObjectPath(path), dbus.Array([iface], signature='s')])
        self.mock.RemoveObject(path)

    def load(self, scenario):
        if not isinstance(scenario, dict):
            raise mock_error('InvalidScenario', 'a scenario is a JSON object')
        adapters = scenario.get('adapters', [{'name': 'hci0'}])
        devices = [Device(d, f'devices[{i}]') for i, d in enumerate(scenario.get('devices', []))]
        for device in self.devices:
            self.end_link(device)
            if device.known:
                self.unexport(device.path, DEVICE_IFACE)
        for name in list(self.adapters):
            self.unexport('/org/bluez/' + name, ADAPTER_IFACE)
        self.adapters = {}
        self.sessions = {}
        self.filters = {}
        self.devices = devices
        for entry in adapters:
            name = entry.get('name', 'hci0')
            self.adapters[name] = entry
            self.sessions[name] = {}
            obj = self.export('/org/bluez/' + name, ADAPTER_IFACE, {
                'Address': dbus.String(entry.get('address', '00:1A:7D:DA:71:13')),
                'Name': dbus.String('kestrun-mock'),
                'Alias': dbus.String('kestrun-mock'),
                'Powered': dbus.Boolean(entry.get('powered', True)),
                'Discovering': dbus.Boolean(False),
                'UUIDs': dbus.Array([], signature='s'),
            })
            self.adapter_methods(obj, name)

    def adapter_methods(self, obj, name):
        world = self

        def SetDiscoveryFilter(_obj, options, sender):
            uuids = [full_uuid(u) for u in options.get('UUIDs', [])]
            world.filters[(name, sender)] = uuids

        def StartDiscovery(_obj, sender):
            sessions = world.sessions[name]
            if sender in sessions:
                raise bluez_error('InProgress', 'Operation already in progress')
            sessions[sender] = world.filters.get((name, sender), [])
            world.set_discovering(name)
            for device in world.devices:
                world.reveal(device)

        def StopDiscovery(_obj, sender):
            if world.sessions[name].pop(sender, None) is None:
                raise bluez_error('Failed', 'No discovery started')
            world.set_discovering(name)

        add_method(obj, ADAPTER_IFACE, 'SetDiscoveryFilter', 'a{sv}', '', SetDiscoveryFilter, sender=True)
        add_method(obj, ADAPTER_IFACE, 'StartDiscovery', '', '', StartDiscovery, sender=True)
        add_method(obj, ADAPTER_IFACE, 'StopDiscovery', '', '', StopDiscovery, sender=True)

    def set_discovering(self, name):
        obj = mockobject.objects.get('/org/bluez/' + name)
        discovering = bool(self.sessions[name])
        if obj is not None and bool(obj.props[ADAPTER_IFACE]['Discovering']) != discovering:
            obj.UpdateProperties(ADAPTER_IFACE, {'Discovering': dbus.Boolean(discovering)})

    def heard(self, device):
        '''Whether a discovery on the device's adapter listens for it.'''
        for wanted in self.sessions.get(device.adapter, {}).values():
            if not wanted or any(u in device.uuids for u in wanted):
                return True
        return False

    def reveal(self, device):
        if device.known or not device.advertising or not self.heard(device):
            return
        props = {
            'Address': dbus.String(device.address),
            'AddressType': dbus.String('random'),
            'Alias': dbus.String(device.name if device.name is not None else device.address.replace(':', '-')),
            'Adapter': dbus.ObjectPath('/org/bluez/' + device.adapter),
            'UUIDs': dbus.Array(device.uuids, signature='s'),
            'ManufacturerData': dbus.Dictionary(
                {dbus.UInt16(k): typed_bytes(v) for k, v in device.manufacturer_data.items()}, signature='qv'),
            'ServiceData': dbus.Dictionary(
                {dbus.String(k): typed_bytes(v) for k, v in device.service_data.items()}, signature='sv'),
            'Paired': dbus.Boolean(False),
            'Trusted': dbus.Boolean(False),
            'Connected': dbus.Boolean(False),
            'ServicesResolved': dbus.Boolean(False),
        }
        if device.name is not None:
            props['Name'] = dbus.String(device.name)
        if device.rssi is not None:
            props['RSSI'] = dbus.Int16(device.rssi)
        obj = self.export(device.path, DEVICE_IFACE, props)
        device.known = True
        self.device_methods(obj, device)

    def tick(self):
        for device in self.devices:
            if device.known and device.advertising and device.rssi is not None and self.heard(device):
                device.rssi_offset = -1 if device.rssi_offset == 0 else 0
                mockobject.objects[device.path].UpdateProperties(
                    DEVICE_IFACE, {'RSSI': dbus.Int16(device.rssi + device.rssi_offset)})
        return True

    # ------------------------------------------------------------- links

    def device_methods(self, obj, device):
        world = self

        def Connect(_obj, reply, error):
            if device.connected:
                return reply()
            device.attempts += 1
            if device.connect_mode == 'no_reply':
                device.held.append((reply, error))
                return None
            if (device.connect_mode == 'fail' or device.attempts <= device.fail_times
                    or not device.advertising):
                return error(bluez_error('Failed', 'le-connection-abort-by-local'))
            world.link_up(device)
            reply()

            def resolved():
                if device.connected:
                    mockobject.objects[device.path].UpdateProperties(
                        DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(True)})
                return False
            GLib.timeout_add(RESOLVE_DELAY_MS, resolved)
            return None

        def Disconnect(_obj):
            world.end_link(device)

        add_method(obj, DEVICE_IFACE, 'Connect', '', '', Connect, asynchronous=True)
        add_method(obj, DEVICE_IFACE, 'Disconnect', '', '', Disconnect)

    def link_up(self, device):
        device.connected = True
        device.advertising = False
        mockobject.objects[device.path].UpdateProperties(DEVICE_IFACE, {'Connected': dbus.Boolean(True)})
        handle = 0x0a
        for uuid, primary, chars in device.services:
            service_path = f'{device.path}/service{handle:04x}'
            handle += 1
            self.export(service_path, SERVICE_IFACE, {
                'UUID': dbus.String(uuid),
                'Primary': dbus.Boolean(primary),
                'Device': dbus.ObjectPath(device.path),
            })
            for char in chars:
                char.path = f'{service_path}/char{handle:04x}'
                handle += 2
                obj = self.export(char.path, CHAR_IFACE, {
                    'UUID': dbus.String(char.uuid),
                    'Service': dbus.ObjectPath(service_path),
                    'Value': typed_bytes(char.value),
                    'Notifying': dbus.Boolean(False),
                    'Flags': dbus.Array(char.flags, signature='s'),
                })
                self.char_methods(obj, device, char)

    def end_link(self, device):
        for _, _, chars in device.services:
            for char in chars:
                self.stop_notifying(char)
                char.sessions.clear()
                held, char.held = char.held, []
                for _, error in held:
                    error(bluez_error('Failed', 'Not connected'))
        if not device.connected:
            return
        device.connected = False
        obj = mockobject.objects[device.path]
        obj.UpdateProperties(DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(False),
                                            'Connected': dbus.Boolean(False)})
        for _, _, chars in device.services:
            for char in chars:
                if char.path:
                    self.unexport(char.path, CHAR_IFACE)
        for path in sorted({c.path.rsplit('/', 1)[0] for c in device.characteristics() if c.path}):
            self.unexport(path, SERVICE_IFACE)
        for char in device.characteristics():
            char.path = None
        device.advertising = True

    def char_methods(self, obj, device, char):
        world = self

        def ReadValue(_obj, options, reply, error):
            if char.read == 'error':
                return error(bluez_error('Failed', 'Operation failed with ATT error: 0x0e'))
            if char.read == 'hang':
                char.held.append((reply, error))
                return None
            return reply(typed_bytes(char.value))

        def WriteValue(_obj, value, options, reply, error):
            kind = str(options.get('type', 'request'))
            needed = 'write' if kind == 'request' else 'write-without-response'
            if needed not in char.flags:
                return error(bluez_error('NotSupported', 'Operation is not supported'))
            value = [int(b) for b in value]
            char.writes.append({'value': value, 'type': kind, 'time_ms': time.monotonic() * 1000})
            script = char.control_point
            if script is None or kind != 'request':
                return reply()
            mode = script.get('mode', 'answer')
            if mode == 'write_error':
                return error(bluez_error('Failed', 'Operation failed with ATT error: 0x80'))
            if mode == 'hang':
                char.held.append((reply, error))
                return None
            reply()
            if mode in ('answer', 'wrong_opcode') and value:
                op = value[0]
                code = int(script.get('results', {}).get(str(op), script.get('result', 1)))
                answered = op ^ 0x40 if mode == 'wrong_opcode' else op
                answer = [0x80, answered, code]

                def indicate():
                    world.send_value(char, answer)
                    return False
                GLib.timeout_add(int(script.get('delay_ms', 30)), indicate)
            return None

        def StartNotify(_obj, sender):
            if 'notify' not in char.flags and 'indicate' not in char.flags:
                raise bluez_error('NotSupported', 'Operation is not supported')
            char.sessions.add(sender)
            if not bool(obj.props[CHAR_IFACE]['Notifying']):
                obj.UpdateProperties(CHAR_IFACE, {'Notifying': dbus.Boolean(True)})
            if char.timer is None and char.period_ms > 0 and char.frames:
                char.timer = GLib.timeout_add(char.period_ms, lambda: world.play(char))

        def StopNotify(_obj, sender):
            char.sessions.discard(sender)
            if not char.sessions:
                world.stop_notifying(char)

        add_method(obj, CHAR_IFACE, 'ReadValue', 'a{sv}', 'ay', ReadValue, asynchronous=True)
        add_method(obj, CHAR_IFACE, 'WriteValue', 'aya{sv}', '', WriteValue, asynchronous=True)
        add_method(obj, CHAR_IFACE, 'StartNotify', '', '', StartNotify, sender=True)
        add_method(obj, CHAR_IFACE, 'StopNotify', '', '', StopNotify, sender=True)

    def play(self, char):
        self.send_value(char, char.frames[char.frame % len(char.frames)])
        char.frame += 1
        return True

    def stop_notifying(self, char):
        if char.timer is not None:
            GLib.source_remove(char.timer)
            char.timer = None
        obj = mockobject.objects.get(char.path) if char.path else None
        if obj is not None and bool(obj.props[CHAR_IFACE]['Notifying']):
            obj.UpdateProperties(CHAR_IFACE, {'Notifying': dbus.Boolean(False)})

    def send_value(self, char, value):
        obj = mockobject.objects.get(char.path) if char.path else None
        if obj is None or not char.sessions:
            return
        obj.UpdateProperties(CHAR_IFACE, {'Value': typed_bytes(value)})

    def owner_changed(self, name, old_owner, new_owner):
        if not name.startswith(':') or new_owner:
            return
        for adapter, sessions in self.sessions.items():
            if sessions.pop(name, None) is not None:
                self.set_discovering(adapter)
        self.filters = {k: v for k, v in self.filters.items() if k[1] != name}
        for device in self.devices:
            for char in device.characteristics():
                char.sessions.discard(name)
                if not char.sessions:
                    self.stop_notifying(char)

    # ----------------------------------------------------------- controls

    def device(self, address):
        for device in self.devices:
            if device.address == str(address).upper():
                return device
        raise mock_error('UnknownDevice', f'no device {address} in the scenario')

    def characteristic(self, address, uuid):
        wanted = full_uuid(uuid)
        for char in self.device(address).characteristics():
            if char.uuid == wanted:
                return char
        raise mock_error('UnknownCharacteristic', f'{address} has no characteristic {uuid}')


def world_of(mock):
    return mock.bluez_world


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='')
def LoadScenario(self, text):
    try:
        scenario = json.loads(text)
    except ValueError as e:
        raise mock_error('InvalidScenario', f'the scenario is not JSON: {e}') from None
    try:
        world_of(self).load(scenario)
    except (KeyError, TypeError, ValueError) as e:
        raise mock_error('InvalidScenario', f'the scenario is malformed: {e!r}') from None


@dbus.service.method(MAIN_IFACE, in_signature='sb', out_signature='')
def SetAdvertising(self, address, advertising):
    world = world_of(self)
    device = world.device(address)
    device.advertising = bool(advertising)
    world.reveal(device)


@dbus.service.method(MAIN_IFACE, in_signature='sn', out_signature='')
def SetRssi(self, address, rssi):
    device = world_of(self).device(address)
    device.rssi = int(rssi)
    if device.known:
        obj = mockobject.objects[device.path]
        if 'RSSI' in obj.props[DEVICE_IFACE]:
            obj.UpdateProperties(DEVICE_IFACE, {'RSSI': dbus.Int16(device.rssi)})


@dbus.service.method(MAIN_IFACE, in_signature='ssay', out_signature='')
def Notify(self, address, uuid, value):
    world = world_of(self)
    world.send_value(world.characteristic(address, uuid), [int(b) for b in value])


@dbus.service.method(MAIN_IFACE, in_signature='sssay', out_signature='')
def SetReadBehaviour(self, address, uuid, mode, value):
    char = world_of(self).characteristic(address, uuid)
    if mode not in ('value', 'error', 'hang'):
        raise mock_error('InvalidArguments', 'the read behaviour is value, error or hang')
    char.read = str(mode)
    if mode == 'value':
        char.value = [int(b) for b in value]


@dbus.service.method(MAIN_IFACE, in_signature='sss', out_signature='')
def SetControlPointScript(self, address, uuid, text):
    char = world_of(self).characteristic(address, uuid)
    try:
        char.control_point = json.loads(text)
    except ValueError as e:
        raise mock_error('InvalidArguments', f'the script is not JSON: {e}') from None


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='')
def DropLink(self, address):
    world = world_of(self)
    world.end_link(world.device(address))


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='s')
def GetWrites(self, address, uuid):
    return json.dumps(world_of(self).characteristic(address, uuid).writes)


def load(mock, parameters):
    mock.bluez_world = World(mock)
    mock.bluez_world.load(parameters.get('scenario', {'adapters': [{'name': 'hci0'}], 'devices': []}))
