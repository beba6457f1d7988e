// "Devices on your network": the router and this phone first, then the rest by address.

import {average, dot, el, empty, flag, loss, num, numbers, obj, objects, plural, qualityLabel,
        routerAddress, section, table, tag, text, tone, withUnit} from './helpers.js';

function ipOrder(ip) {
    var m = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(text(ip) || '');
    return m ? ((+m[1] * 256 + +m[2]) * 256 + +m[3]) * 256 + +m[4] : Infinity;
}

// A device nobody named shows its address in the name's place; say so instead of repeating it.
function deviceName(d) {
    var name = text(d.device_name);
    if (!name || name === text(d.device_ip))
        return el('span', 'device-name unnamed', 'Unnamed device');
    return el('span', 'device-name', name);
}

export function devicesSection(payload, record) {
    var devices = objects(payload.local_connected_devices);
    var router = routerAddress(payload, record);
    var s = section(
        'devices', 'Devices on your network',
        devices.length ? plural(devices.length, 'device was found', 'devices were found') +
                '. The ping column shows how quickly each one answered this phone.' :
                         null);
    if (!devices.length) {
        s.appendChild(empty('No devices were found.'));
        return s;
    }
    function rank(d) {
        if (flag(d.is_subscriber_router) || (router && d.device_ip === router))
            return 0;
        if (flag(d.is_subscriber_phone))
            return 1;
        return 2;
    }
    devices = devices.map(function(d, i) { return {d: d, i: i}; })
                  .sort(function(a, b) {
                      return rank(a.d) - rank(b.d) ||
                          ipOrder(a.d.device_ip) - ipOrder(b.d.device_ip) || a.i - b.i;
                  })
                  .map(function(x) { return x.d; });
    var rows = devices.map(function(d) {
        var colour = obj(d.connection_quality_color) || {};
        var values = numbers(d.ping_values);
        var avg = num(d.average_ping_time) !== null ? num(d.average_ping_time) : average(values);
        var marks = [];
        if (rank(d) === 0)
            marks.push(tag('Router', 'router'));
        if (flag(d.is_subscriber_phone))
            marks.push(tag('This phone', 'phone'));
        // A device that ignores ping has lost nothing: no loss is shown for what is not rated.
        var rated = tone(colour.color) !== 'none';
        var lost = rated ? loss(d.packets_dropped, d.num_packets_sent) : null;
        var row = [
            el('div', 'device', deviceName(d), marks), el('span', 'addr', text(d.device_ip) || '—'),
            el('span', 'mac', text(d.device_mac_address) || '—'),
            text(d.manufacturer) || 'Unknown maker',
            el('span', 'ping', withUnit(avg, 1, 'ms'),
               lost ? el('span', 'loss', lost.toFixed(0) + ' % lost') : null),
            el('span', 'quality-cell', dot(colour.color),
               qualityLabel(colour, d.not_measured_reason) || '—')
        ];
        row.rowClass = rank(d) < 2 ? 'row-own' : null;
        return row;
    });
    s.appendChild(
        table(['Name', 'Address', 'MAC', 'Maker', 'Ping', 'Quality'], rows, 'devices-table'));
    return s;
}
