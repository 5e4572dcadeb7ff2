'''Mock of the desktop portal's ScreenCast interface, for the tests.

Start with
  /usr/bin/python3 -m dbusmock --template xdp_screencast.py -p '{"nodes": [36]}'

Parameters (all optional), also settable later with the mock interface's
Configure(s json):
  version    u, the interface version (4)
  nodes      list of PipeWire node ids the Start response lists ([36])
  responses  {"CreateSession": u, "SelectSources": u, "Start": u}: the
             response code of each step (0 success, 1 cancelled, 2 other)
  delays_ms  {"CreateSession": ms, ...}: how long each Response waits
  errors     ["SelectSources", ...]: methods that fail with a D-Bus error

Every call is recorded (the mock interface's GetCalls); Session.Close is
recorded on the portal object as "SessionClose" with the session path.
'''

import json
import time

import dbus
from gi.repository import GLib

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.ScreenCast'
REQUEST_IFACE = 'org.freedesktop.portal.Request'
SESSION_IFACE = 'org.freedesktop.portal.Session'
SYSTEM_BUS = False

DEFAULTS = {
    'version': 4,
    'nodes': [36],
    'responses': {},
    'delays_ms': {},
    'errors': [],
}


def configure(mock, parameters):
    for key, value in parameters.items():
        mock.portal[key] = value


def load(mock, parameters):
    mock.portal = json.loads(json.dumps(DEFAULTS))
    configure(mock, dict(parameters))
    mock.AddProperties(MAIN_IFACE, {
        'version': dbus.UInt32(mock.portal['version']),
        'AvailableSourceTypes': dbus.UInt32(7),
        'AvailableCursorModes': dbus.UInt32(7),
    })


def request_path(sender, token):
    return f'/org/freedesktop/portal/desktop/request/{sender[1:].replace(".", "_")}/{token}'


def respond(mock, method, path, results):
    if method in mock.portal['errors']:
        raise dbus.exceptions.DBusException(f'{method} failed',
                                            name='org.freedesktop.portal.Error.Failed')
    code = int(mock.portal['responses'].get(method, 0))
    if code != 0:
        results = {}

    def emit():
        mock.EmitSignalDetailed(REQUEST_IFACE, 'Response', 'ua{sv}',
                                [dbus.UInt32(code), dbus.Dictionary(results, signature='sv')],
                                {'path': path})
        return False

    GLib.timeout_add(int(mock.portal['delays_ms'].get(method, 0)), emit)
    return dbus.ObjectPath(path)


def record_close(session):
    main = mockobject.objects[MAIN_OBJ]
    main.call_log.append((int(time.time()), 'SessionClose', [dbus.ObjectPath(session.path)]))
    main.RemoveObject(session.path)


@dbus.service.method(MAIN_IFACE, in_signature='a{sv}', out_signature='o', sender_keyword='sender')
def CreateSession(self, options, sender=None):
    session = f'/org/freedesktop/portal/desktop/session/{sender[1:].replace(".", "_")}/' \
              f'{options["session_handle_token"]}'
    if session not in mockobject.objects:
        self.AddObject(session, SESSION_IFACE, {}, [('Close', '', '', record_close)])
    return respond(self, 'CreateSession', request_path(sender, options['handle_token']),
                   {'session_handle': dbus.String(session)})


@dbus.service.method(MAIN_IFACE, in_signature='oa{sv}', out_signature='o', sender_keyword='sender')
def SelectSources(self, session, options, sender=None):
    return respond(self, 'SelectSources', request_path(sender, options['handle_token']), {})


@dbus.service.method(MAIN_IFACE, in_signature='osa{sv}', out_signature='o',
                     sender_keyword='sender')
def Start(self, session, parent_window, options, sender=None):
    streams = dbus.Array([dbus.Struct((dbus.UInt32(node), dbus.Dictionary(
        {'source_type': dbus.UInt32(1)}, signature='sv')), signature=None)
        for node in self.portal['nodes']], signature='(ua{sv})')
    return respond(self, 'Start', request_path(sender, options['handle_token']),
                   {'streams': streams})


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def Configure(self, parameters):
    configure(self, json.loads(parameters))
