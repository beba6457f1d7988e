// "Wi-Fi and router": this phone's network, the router's own details and the networks nearby.

import {chartBox, chartsAvailable, el, empty, facts, num, obj, objects, requestDraw, routerAddress,
        section, table, text, yesNo} from './helpers.js';

// How crowded each Wi-Fi channel is, this phone's channel in colour.
function channelChart(channels, mine) {
    channels =
        channels.filter(function(c) { return text(c.index) && num(c.num_networks) !== null; });
    if (!channels.length || !chartsAvailable())
        return null;
    var c = chartBox('chart-channels');
    c.canvas.setAttribute('role', 'img');
    c.canvas.setAttribute('aria-label', 'Wi-Fi networks heard on each channel');
    var labels = channels.map(function(ch) { return ch.index; });
    var colours =
        channels.map(function(ch) { return ch.index === String(mine) ? '#2563eb' : '#b8c2d0'; });
    requestDraw(function() {
        new window.Chart(c.canvas, {
            type: 'bar',
            data: {
                labels: labels,
                datasets: [{
                    data: channels.map(function(ch) { return ch.num_networks; }),
                    backgroundColor: colours,
                    borderRadius: 3
                }]
            },
            options: {
                animation: false,
                responsive: true,
                maintainAspectRatio: false,
                scales: {
                    x: {title: {display: true, text: 'Channel'}},
                    y: {
                        beginAtZero: true,
                        ticks: {precision: 0},
                        title: {display: true, text: 'Networks'}
                    }
                },
                plugins: {legend: {display: false}}
            }
        });
    });
    return c.box;
}

function band(mhz) {
    mhz = num(mhz);
    if (mhz === null)
        return null;
    var b = mhz >= 5925 ? '6 GHz' : mhz >= 4900 ? '5 GHz' : mhz >= 2400 ? '2.4 GHz' : null;
    return (b ? b + ' (' : '') + mhz.toFixed(0) + ' MHz' + (b ? ')' : '');
}

function signal(dbm) {
    dbm = num(dbm);
    if (dbm === null)
        return null;
    var words = dbm >= -60 ? 'strong' : dbm >= -70 ? 'fair' : 'weak';
    return dbm.toFixed(0) + ' dBm (' + words + ')';
}

export function wifiSection(payload, record) {
    var s = section('wifi', 'Wi-Fi and router');
    var wifi = obj(payload.user_wifi_network);
    if (!wifi)
        wifi = objects(record.ssids)[0] || {};
    var cong =
        obj(obj(payload.network_congestion) && payload.network_congestion.user_connection) || {};
    var channel = num(wifi.current_channel) !== null ? num(wifi.current_channel) :
                                                       num(cong.phone_wifi_channel);
    var width = num(wifi.channel_width);
    var onChannel = num(cong.num_networks_on_channel);
    var w = facts([
        ['Network name', text(wifi.ssid)], ['Access point (BSSID)', text(wifi.bssid)],
        ['This phone\'s address', text(wifi.ssid_ip)], ['Security', text(wifi.encryption)],
        ['Band', band(num(wifi.frequency) !== null ? wifi.frequency : cong.phone_wifi_frequency)],
        [
            'Channel',
            channel === null ? null :
                               String(channel) + (width !== null ? ', ' + width + ' MHz wide' : '')
        ],
        ['Signal', signal(wifi.signal_strength)],
        ['Other networks on this channel', onChannel === null ? null : String(onChannel)],
        ['WPS', yesNo(wifi.wps_availability, 'available', 'off')]
    ]);
    var cols = el('div', 'columns');
    cols.appendChild(
        el('div', 'block', el('h3', null, 'Wi-Fi'), w || empty('No Wi-Fi details were recorded.')));

    var r = obj(payload.customer_router_details) || {};
    var makeModel = [
        text(r.make) || text(record.make), text(r.model) || text(record.model)
    ].filter(Boolean).join(' ');
    var rf = facts([
        ['Name', text(r.friendly_name) || text(record.friendly_name)],
        ['Make and model', makeModel || null],
        ['Description', text(r.model_description) || text(record.model_description)],
        ['Address', routerAddress(payload, record)], ['MAC', text(r.router_mac_address)],
        ['Host name', text(r.hostname) || text(record.hostname)], ['Mesh', text(r.mesh)]
    ]);
    cols.appendChild(
        el('div', 'block', el('h3', null, 'Router'), rf || empty('No router answered.')));
    s.appendChild(cols);

    var env = obj(obj(payload.network_congestion) && payload.network_congestion.environment) || {};
    var crowd = channelChart(objects(env.channel_congestion), channel);
    if (crowd) {
        s.appendChild(el('h3', null, 'Networks per channel'));
        s.appendChild(crowd);
    }
    var nearby = objects(env.surrounding_wifi_networks);
    if (nearby.length) {
        s.appendChild(el('h3', null, 'Networks nearby'));
        s.appendChild(table(
            ['Name', 'Channel', 'Band', 'Signal'], nearby.map(function(n) {
                return [
                    text(n.ssid) || '(hidden)',
                    num(n.current_channel) !== null ? String(num(n.current_channel)) : '—',
                    band(n.frequency) || '—', signal(n.signal_strength) || '—'
                ];
            }),
            'nearby-table'));
    }
    return s;
}
