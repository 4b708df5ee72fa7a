'''A stand-in for BlueZ on a private bus, as a python3-dbusmock template.

The world comes from a JSON scenario (the -p parameter {"scenario": ...} or
org.bluez.Mock.LoadScenario): adapters, and peripherals with what they
advertise and their GATT tables. Discovery and notification sessions belong
to the calling client and end when it leaves the bus, as in BlueZ. As
bluetoothd does: the last StopDiscovery invalidates every device's RSSI and
TxPower; a device once connected is remembered, listed also when it no
longer advertises, and a connect to it while it is silent fails after the
LE connection timeout; its GATT objects stay across a disconnect unless the
scenario's "gatt_cache" is "no". org.bluez.Mock.Restart plays a restart of
the service: the name is released, everything but the adapters and the
remembered devices is forgotten, and the name is taken again after a pause.
Call the org.bluez.Mock methods at the mock's unique name to reach it while
the name is away.

Run by hand with tests/bluez/run-mock.
'''

import json
import time

import dbus
import dbus.bus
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
        self.remembered = False  # connected once: no longer temporary
        self.connected = False
        self.rssi_offset = 0
        self.held = []
        self.waiting = []  # connects waiting for a silent device: (reply, error, timer)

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
        self.le_timeout_ms = 20000
        self.gatt_cache = 'always'
        self.away = False
        self.life = 0  # counts restarts and loads: a late return of an old one is dropped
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
        le_timeout_ms = int(scenario.get('le_connect_timeout_ms', 20000))
        gatt_cache = scenario.get('gatt_cache', 'always')
        if gatt_cache not in ('always', 'no'):
            raise mock_error('InvalidScenario', 'gatt_cache must be always or no')
        if self.away:
            self.come_back(self.life)
        self.life += 1
        for device in self.devices:
            self.forget_calls(device, answer=True)
            self.end_link(device)
            if device.known:
                self.drop_gatt(device)
                self.unexport(device.path, DEVICE_IFACE)
        for name in list(self.adapters):
            self.unexport('/org/bluez/' + name, ADAPTER_IFACE)
        self.adapters = {}
        self.sessions = {}
        self.filters = {}
        self.devices = devices
        self.le_timeout_ms = le_timeout_ms
        self.gatt_cache = gatt_cache
        for entry in adapters:
            name = entry.get('name', 'hci0')
            self.adapters[name] = entry
            self.sessions[name] = {}
            self.export_adapter(name)

    def export_adapter(self, name):
        entry = self.adapters[name]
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

        def StartDiscovery(obj_, sender):
            # As BlueZ answers with the adapter switched off.
            if not bool(obj_.props[ADAPTER_IFACE]['Powered']):
                raise bluez_error('NotReady', 'Resource Not Ready')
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
            # As bluetoothd: the invalidation follows the reply.
            GLib.idle_add(lambda: world.discovery_ended(name) and False)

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

    def discovery_ended(self, name):
        '''After the last session, RSSI and TxPower are no longer known.'''
        if self.sessions.get(name):
            return
        for device in self.devices:
            obj = mockobject.objects.get(device.path) if device.known else None
            if device.adapter != name or obj is None:
                continue
            props = obj.props[DEVICE_IFACE]
            gone = [key for key in ('RSSI', 'TxPower') if key in props]
            if not gone:
                continue
            for key in gone:
                del props[key]
            obj.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as',
                           [DEVICE_IFACE, dbus.Dictionary({}, signature='sv'), dbus.Array(gone, signature='s')])

    def advertisement(self, device):
        '''What an advertisement of the device tells.'''
        props = {
            'UUIDs': dbus.Array(device.uuids, signature='s'),
            'ManufacturerData': dbus.Dictionary(
                {dbus.UInt16(k): typed_bytes(v) for k, v in device.manufacturer_data.items()}, signature='qv'),
            'ServiceData': dbus.Dictionary(
                {dbus.String(k): typed_bytes(v) for k, v in device.service_data.items()}, signature='sv'),
        }
        if device.rssi is not None:
            props['RSSI'] = dbus.Int16(device.rssi)
        return props

    def reveal(self, device):
        if not device.advertising or not self.heard(device):
            return
        if device.known:
            # Heard again: a device object BlueZ kept gets the advertisement's values.
            obj = mockobject.objects.get(device.path)
            if obj is not None:
                changed = self.advertisement(device)
                obj.props[DEVICE_IFACE].update(changed)
                obj.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as',
                               [DEVICE_IFACE, dbus.Dictionary(changed, signature='sv'),
                                dbus.Array([], signature='s')])
            return
        self.export_device(device, with_advertisement=True)

    def export_device(self, device, with_advertisement):
        props = {
            'Address': dbus.String(device.address),
            'AddressType': dbus.String('random'),
            'Alias': dbus.String(device.name if device.name is not None else device.address.replace(':', '-')),
            'Adapter': dbus.ObjectPath('/org/bluez/' + device.adapter),
            'Paired': dbus.Boolean(False),
            'Trusted': dbus.Boolean(False),
            'Connected': dbus.Boolean(False),
            'ServicesResolved': dbus.Boolean(False),
        }
        if device.name is not None:
            props['Name'] = dbus.String(device.name)
        if with_advertisement:
            props.update(self.advertisement(device))
        else:
            props['UUIDs'] = dbus.Array(device.uuids, signature='s')
        obj = self.export(device.path, DEVICE_IFACE, props)
        device.known = True
        self.device_methods(obj, device)

    def tick(self):
        if self.away:
            return True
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
            if device.connect_mode == 'fail' or device.attempts <= device.fail_times:
                return error(bluez_error('Failed', 'le-connection-abort-by-local'))
            if not device.advertising:
                # The controller waits for an advertisement until its LE timeout.
                entry = [reply, error, None]

                def timed_out():
                    if entry in device.waiting:
                        device.waiting.remove(entry)
                        error(bluez_error('Failed', 'le-connection-abort-by-local'))
                    return False
                entry[2] = GLib.timeout_add(world.le_timeout_ms, timed_out)
                device.waiting.append(entry)
                return None
            world.connect_now(device, reply)
            return None

        def Disconnect(_obj):
            world.end_link(device)

        add_method(obj, DEVICE_IFACE, 'Connect', '', '', Connect, asynchronous=True)
        add_method(obj, DEVICE_IFACE, 'Disconnect', '', '', Disconnect)

    def connect_now(self, device, reply):
        self.link_up(device)
        reply()

        def resolved():
            if device.connected:
                mockobject.objects[device.path].UpdateProperties(
                    DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(True)})
            return False
        GLib.timeout_add(RESOLVE_DELAY_MS, resolved)

    def link_up(self, device):
        device.connected = True
        device.remembered = True
        device.advertising = False
        mockobject.objects[device.path].UpdateProperties(DEVICE_IFACE, {'Connected': dbus.Boolean(True)})
        self.export_gatt(device)

    def export_gatt(self, device):
        if any(c.path for c in device.characteristics()):
            return  # kept from an earlier link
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
        if self.gatt_cache == 'no':
            self.drop_gatt(device)
        device.advertising = True

    def drop_gatt(self, device, signal=True):
        for _, _, chars in device.services:
            for char in chars:
                if char.path:
                    self.unexport(char.path, CHAR_IFACE) if signal else self.forget(char.path)
        for path in sorted({c.path.rsplit('/', 1)[0] for c in device.characteristics() if c.path}):
            self.unexport(path, SERVICE_IFACE) if signal else self.forget(path)
        for char in device.characteristics():
            char.path = None

    def forget(self, path):
        '''Removes an object without a signal, as a service that died would.'''
        if path in mockobject.objects:
            self.mock.RemoveObject(path)

    def forget_calls(self, device, answer):
        '''Ends the calls the device holds: answered with an error, or (the
        service gone) never.'''
        for reply_error in device.held:
            if answer:
                reply_error[1](bluez_error('Failed', 'le-connection-abort-by-local'))
        device.held = []
        waiting, device.waiting = device.waiting, []
        for _, error, timer in waiting:
            GLib.source_remove(timer)
            if answer:
                error(bluez_error('Failed', 'le-connection-abort-by-local'))
        for char in device.characteristics():
            if not answer:
                char.held = []

    def wake(self, device):
        '''A silent device advertises again: connects waiting for it go through.'''
        waiting, device.waiting = device.waiting, []
        for reply, _, timer in waiting:
            GLib.source_remove(timer)
            if device.connected:
                reply()
            else:
                self.connect_now(device, reply)

    # ----------------------------------------------------------- restart

    def leave(self, pause_ms):
        '''The service stops: no signal, no answer to what it was asked.'''
        self.away = True
        self.life += 1
        life = self.life
        self.mock.connection.release_name(BUS_NAME)
        for device in self.devices:
            self.forget_calls(device, answer=False)
            for char in device.characteristics():
                if char.timer is not None:
                    GLib.source_remove(char.timer)
                    char.timer = None
                char.sessions.clear()
            if device.connected:
                device.connected = False
                device.advertising = True  # its link went with the service
            self.drop_gatt(device, signal=False)
            if device.known:
                self.forget(device.path)
            device.known = False
        for name in self.adapters:
            self.sessions[name] = {}
            self.forget('/org/bluez/' + name)
        self.filters = {}
        GLib.timeout_add(pause_ms, lambda: self.come_back(life))

    def come_back(self, life):
        '''The service is back: its adapters, and the devices it remembers
        with their GATT cache.'''
        if not self.away or life != self.life:
            return False
        self.away = False
        self.mock.connection.request_name(BUS_NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        for name in self.adapters:
            self.export_adapter(name)
        for device in self.devices:
            if device.remembered:
                self.export_device(device, with_advertisement=False)
                if self.gatt_cache == 'always':
                    self.export_gatt(device)
        return False

    def char_methods(self, obj, device, char):
        world = self

        def ReadValue(_obj, options, reply, error):
            if not device.connected:
                return error(bluez_error('Failed', 'Not connected'))
            if char.read == 'error':
                return error(bluez_error('Failed', 'Operation failed with ATT error: 0x0e'))
            if char.read == 'hang':
                char.held.append((reply, error))
                return None
            return reply(typed_bytes(char.value))

        def WriteValue(_obj, value, options, reply, error):
            if not device.connected:
                return error(bluez_error('Failed', 'Not connected'))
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
            if not device.connected:
                raise bluez_error('Failed', 'Not connected')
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
                self.discovery_ended(adapter)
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
    if world.away:
        return
    world.reveal(device)
    if device.advertising:
        world.wake(device)


@dbus.service.method(MAIN_IFACE, in_signature='sn', out_signature='')
def SetRssi(self, address, rssi):
    world = world_of(self)
    device = world.device(address)
    device.rssi = int(rssi)
    if device.known and not world.away:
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
    device = world.device(address)
    if not world.away:
        world.end_link(device)


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def Restart(self, pause_ms):
    world = world_of(self)
    if world.away:
        raise mock_error('Away', 'the service is already away')
    world.leave(int(pause_ms))


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='s')
def GetWrites(self, address, uuid):
    return json.dumps(world_of(self).characteristic(address, uuid).writes)


def load(mock, parameters):
    mock.bluez_world = World(mock)
    mock.bluez_world.load(parameters.get('scenario', {'adapters': [{'name': 'hci0'}], 'devices': []}))
