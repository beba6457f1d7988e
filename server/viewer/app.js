// The report page: reads the token from the link's fragment, fetches the stored report and draws
// it. Everything that came from the network is inserted as text nodes (never as HTML): device
// names, UPnP fields and host names are chosen by whoever runs those devices.
'use strict';

(function() {
// ---- small helpers -------------------------------------------------------------------------

// el('p', 'class', child...): children may be nodes, texts or null (skipped).
function el(tag, className) {
    var node = document.createElement(tag);
    if (className)
        node.className = className;
    for (var i = 2; i < arguments.length; i++)
        append(node, arguments[i]);
    return node;
}

function append(parent, child) {
    if (child === null || child === undefined || child === false)
        return;
    if (Array.isArray(child)) {
        child.forEach(function(c) { append(parent, c); });
    } else if (child instanceof Node) {
        parent.appendChild(child);
    } else {
        parent.appendChild(document.createTextNode(String(child)));
    }
}

function text(v) { return typeof v === 'string' && v !== '' ? v : null; }
function num(v) { return typeof v === 'number' && isFinite(v) ? v : null; }
function obj(v) { return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : null; }
function list(v) { return Array.isArray(v) ? v : []; }
function objects(v) {
    return list(v).filter(function(x) { return obj(x) !== null; });
}
function numbers(v) {
    return list(v).filter(function(x) { return num(x) !== null; });
}
function flag(v) { return v === true; }

function fixed(v, digits) {
    v = num(v);
    return v === null ? null : v.toFixed(digits);
}

function withUnit(v, digits, unit) {
    var f = fixed(v, digits);
    return f === null ? '—' : f + ' ' + unit;
}

function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

// The analysis speaks in colour words; anything else is shown as neutral.
var COLOURS = {
    green: 'good',
    yellow: 'fair',
    orange: 'fair',
    amber: 'fair',
    red: 'bad',
    grey: 'none',
    gray: 'none'
};
var CHART_COLOURS = {good: '#1f9d55', fair: '#e8890c', bad: '#d64545', none: '#8792a2'};

function tone(colour) {
    var c = text(colour);
    var key = c && c.toLowerCase();
    return key && Object.prototype.hasOwnProperty.call(COLOURS, key) ? COLOURS[key] : 'none';
}

function pill(label, colour) { return el('span', 'pill tone-' + tone(colour), text(label) || '—'); }

function dot(colour) { return el('span', 'dot tone-' + tone(colour)); }

function tag(label, kind) { return el('span', 'tag tag-' + kind, label); }

function section(id, title, subtitle) {
    var s = el('section', 'card', el('h2', null, title));
    s.id = id;
    if (subtitle)
        s.appendChild(el('p', 'subtitle', subtitle));
    return s;
}

function empty(message) { return el('p', 'empty', message); }

// A table that folds into labelled cards on a narrow screen (see style.css).
function table(headers, rows, className) {
    var thead =
        el('thead', null, el('tr', null, headers.map(function(h) { return el('th', null, h); })));
    var tbody = el('tbody');
    rows.forEach(function(cells) {
        var tr = el('tr', cells.rowClass || null);
        cells.forEach(function(cell, i) {
            var td = el('td', null, cell);
            td.setAttribute('data-label', headers[i]);
            tr.appendChild(td);
        });
        tbody.appendChild(tr);
    });
    return el('div', 'table-wrap', el('table', 'stack ' + (className || ''), thead, tbody));
}

function facts(pairs) {
    var dl = el('dl', 'facts');
    pairs.forEach(function(p) {
        if (p[1] === null || p[1] === undefined || p[1] === '')
            return;
        dl.appendChild(el('div', 'fact', el('dt', null, p[0]), el('dd', null, p[1])));
    });
    return dl.childNodes.length ? dl : null;
}

function average(values) {
    if (!values.length)
        return null;
    return values.reduce(function(a, b) { return a + b; }, 0) / values.length;
}

// ---- charts --------------------------------------------------------------------------------

function chartsAvailable() { return typeof window.Chart === 'function'; }

function lineChart(canvas, labels, datasets, options) {
    if (!chartsAvailable())
        return;
    new window.Chart(canvas, {
        type: 'line',
        data: {labels: labels, datasets: datasets},
        options: Object.assign(
            {
                animation: false,
                responsive: true,
                maintainAspectRatio: false,
                interaction: {mode: 'index', intersect: false},
            },
            options)
    });
}

function chartBox(className) {
    var canvas = el('canvas');
    return {box: el('div', 'chart ' + className, canvas), canvas: canvas};
}

function speedChart(down, up) {
    var n = Math.max(down.length, up.length);
    if (n === 0 || !chartsAvailable())
        return null;
    var c = chartBox('chart-speed');
    c.canvas.setAttribute('role', 'img');
    c.canvas.setAttribute('aria-label', 'Download and upload speed, second by second');
    var labels = [];
    for (var i = 1; i <= n; i++)
        labels.push(i + ' s');
    var data = [];
    if (down.length)
        data.push({
            label: 'Download',
            data: down,
            borderColor: '#2563eb',
            backgroundColor: 'rgba(37, 99, 235, 0.12)',
            fill: true,
            tension: 0.3
        });
    if (up.length)
        data.push({
            label: 'Upload',
            data: up,
            borderColor: '#9333ea',
            backgroundColor: 'rgba(147, 51, 234, 0.10)',
            fill: true,
            tension: 0.3
        });
    requestDraw(function() {
        lineChart(c.canvas, labels, data, {
            scales: {y: {beginAtZero: true, title: {display: true, text: 'Mbit/s'}}},
            plugins: {legend: {position: 'bottom'}}
        });
    });
    return c.box;
}

function pingChart(values, colour) {
    if (!values.length || !chartsAvailable())
        return null;
    var c = chartBox('chart-ping');
    c.canvas.setAttribute('role', 'img');
    c.canvas.setAttribute('aria-label', 'Round-trip times of the pings');
    var labels = values.map(function(_, i) { return String(i + 1); });
    var line = CHART_COLOURS[tone(colour)];
    requestDraw(function() {
        lineChart(
            c.canvas, labels,
            [{data: values, borderColor: line, borderWidth: 1.5, pointRadius: 0, tension: 0.2}], {
                scales: {x: {display: false}, y: {display: false, beginAtZero: true}},
                plugins: {
                    legend: {display: false},
                    tooltip: {callbacks: {label: function(ctx) { return ctx.parsed.y + ' ms'; }}}
                }
            });
    });
    return c.box;
}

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

// Charts need their canvas in the document to size themselves: they are drawn once the page
// is in place.
var pendingDraws = [];
function requestDraw(fn) { pendingDraws.push(fn); }
function drawCharts() {
    var draws = pendingDraws;
    pendingDraws = [];
    draws.forEach(function(fn) {
        try {
            fn();
        } catch (e) { /* a chart that cannot draw leaves its figures in the table */
        }
    });
}

// ---- the report's parts --------------------------------------------------------------------

function speedOf(payload) { return obj(payload.customer_internet_speed) || {}; }

// The test's own result is the last sample of each direction; older reports have only the mean.
function finalSpeed(speed, direction) {
    var last = num(speed['network_speed_' + direction + '_final']);
    return last !== null ? last : num(speed['network_speed_' + direction]);
}

function speedQuality(speed) {
    var q = obj(speed.connection_quality);
    if (!q)
        return null;
    var keys = Object.keys(q);
    return keys.length ? {label: keys[0], colour: q[keys[0]]} : null;
}

// Every alert once: the report's own list, then those the connectivity checks carry.
function allAlerts(payload) {
    var seen = Object.create(null);  // keyed by texts from outside: no inherited keys
    var out = [];
    function add(a) {
        a = obj(a);
        if (!a)
            return;
        var value = text(a.alert_value) || text(a.alert_type);
        if (!value || seen[value])
            return;
        seen[value] = true;
        var type = text(a.alert_type);
        // Information is worth knowing and nothing wrong (older reports do not say so: UPnP).
        var info = a.severity === 'information' || (!text(a.severity) && type === 'upnp_enabled');
        out.push({type: type, value: value, info: info});
    }
    objects(payload.alerts).forEach(add);
    var basic = obj(payload.basic_connectivity) || {};
    objects(basic.alerts).forEach(add);
    ['firewall', 'client_isolation', 'multicast'].forEach(function(k) {
        var t = obj(basic[k]);
        if (t)
            add(t.alerts);
    });
    return out;
}

function qualityHosts(payload) { return objects(payload.connection_quality); }

function warnings(alerts) {
    return alerts.filter(function(a) { return !a.info; });
}

// "Not measured: no web answer": the label and, when the analysis knows it, why.
function qualityLabel(colour, reason) {
    var label = text(colour.quality);
    return label && text(reason) ? label + ': ' + text(reason) : label;
}

// The parts a scan lacks, named: the analysis lists them; older reports are read here.
function missingParts(payload) {
    var named = list(payload.missing_parts).map(text).filter(Boolean);
    if (named.length)
        return named;
    var speed = speedOf(payload);
    var out = [];
    if (finalSpeed(speed, 'down') === null)
        out.push('speed test');
    if (!qualityHosts(payload).length)
        out.push('connection quality');
    if (!objects(payload.local_connected_devices).length)
        out.push('devices');
    if (!objects(payload.traceroute).length)
        out.push('path to the Internet');
    return out;
}

function missingSentence(payload) {
    var parts = missingParts(payload);
    return parts.length ? 'Some parts of the scan are missing (' + parts.join(', ') +
            '), so this report is incomplete.' :
                          'Some parts of the scan are missing, so this report is incomplete.';
}

// The Internet's latency as a person feels it: the hosts beyond the router.
function internetLatency(payload) {
    var averages = qualityHosts(payload)
                       .filter(function(h) { return !flag(h.is_subscriber_router); })
                       .map(function(h) { return num(h.average_ping_time); })
                       .filter(function(v) { return v !== null; });
    return averages.length ? Math.min.apply(null, averages) : null;
}

function routerAddress(payload, record) {
    var topo = obj(payload.network_topology) || {};
    var router = obj(payload.customer_router_details) || {};
    return text(topo.router_ip_address) || text(router.router_ip_address) ||
        text(record.router_ip_address);
}

// "2026-12-12 21:04:31" (the phone's local time) -> "12 December 2026 at 21:04".
var MONTHS = [
    'January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September',
    'October', 'November', 'December'
];
function scanTime(start, createdAt) {
    var m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})/.exec(text(start) || '');
    if (m && +m[2] >= 1 && +m[2] <= 12) {
        return +m[3] + ' ' + MONTHS[+m[2] - 1] + ' ' + m[1] + ' at ' + m[4] + ':' + m[5];
    }
    m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(text(createdAt) || '');
    if (m && +m[2] >= 1 && +m[2] <= 12) {
        return +m[3] + ' ' + MONTHS[+m[2] - 1] + ' ' + m[1] + ' at ' + m[4] + ':' + m[5] + ' UTC';
    }
    return null;
}

function duration(seconds) {
    seconds = num(seconds);
    if (seconds === null || seconds <= 0)
        return null;
    seconds = Math.round(seconds);
    var m = Math.floor(seconds / 60);
    var s = seconds % 60;
    return m ? m + ' min ' + s + ' s' : s + ' s';
}

function place(payload, record) {
    var details = obj(obj(payload.customer_details) &&
                      payload.customer_details.last_known_public_ip_details) ||
        {};
    var parts = [
        text(details.city), text(record.region) || text(details.region),
        text(record.country) || text(details.country)
    ].filter(Boolean);
    if (parts.length)
        return parts.join(', ');
    var sdk = obj(payload.sdk_details) || {};
    var lat = num(sdk.gps_latitude);
    var lon = num(sdk.gps_longitude);
    if (lat === null)
        lat = num(record.gps_latitude);
    if (lon === null)
        lon = num(record.gps_longitude);
    if (lat === null || lon === null)
        return null;
    return Math.abs(lat).toFixed(3) + '° ' + (lat >= 0 ? 'N' : 'S') + ', ' +
        Math.abs(lon).toFixed(3) + '° ' + (lon >= 0 ? 'E' : 'W');
}

function tile(label, value, unit, colour) {
    return el(
        'div', 'tile tone-border-' + tone(colour), el('div', 'tile-label', label),
        el('div', 'tile-value', value === null ? '—' : value,
           value === null ? null : el('span', 'unit', unit)));
}

function header(view, payload, record, alerts) {
    var speed = speedOf(payload);
    var q = speedQuality(speed);
    var sdk = obj(payload.sdk_details) || {};
    var h = el('section', 'card verdict');
    h.id = 'verdict';

    var headline = el('div', 'headline');
    headline.appendChild(
        el('div', 'verdict-speed', el('span', 'verdict-label', 'Internet speed'),
           q ? pill(q.label, q.colour) : pill('Not measured', 'grey')));
    var shown = warnings(alerts);
    var alertColour = shown.length ? 'orange' : 'green';
    headline.appendChild(el(
        'div', 'verdict-alerts', el('span', 'verdict-label', 'Attention'),
        pill(shown.length ? plural(shown.length, 'alert', 'alerts') : 'No alerts', alertColour)));
    h.appendChild(headline);

    var when = scanTime(sdk.start || record.start, view.created_at);
    var where = place(payload, record);
    var took = duration(sdk.duration !== undefined ? sdk.duration : record.duration);
    var meta =
        [when ? 'Scanned ' + when : null, where, took ? 'took ' + took : null].filter(Boolean);
    if (meta.length)
        h.appendChild(el('p', 'meta', meta.join(' · ')));

    var devices = objects(payload.local_connected_devices).length;
    var latency = internetLatency(payload);
    h.appendChild(
        el('div', 'tiles',
           tile('Download', fixed(finalSpeed(speed, 'down'), 1), ' Mbit/s', q && q.colour),
           tile('Upload', fixed(finalSpeed(speed, 'up'), 1), ' Mbit/s', q && q.colour),
           tile('Best latency', fixed(latency, 0), ' ms', null),
           tile('Devices', devices ? String(devices) : null, '', null)));
    if (flag(payload.incomplete_analysis)) {
        h.appendChild(el('p', 'notice', missingSentence(payload)));
    }
    return h;
}

function attention(payload, alerts) {
    var s = section('attention', 'What needs attention');
    var shown = warnings(alerts);
    if (alerts.length) {
        s.appendChild(el('ul', 'alerts', alerts.map(function(a) {
            return a.info ? el('li', 'alert alert-info', el('span', 'alert-icon', 'i'),
                               el('span', null, a.value)) :
                            el('li', 'alert', el('span', 'alert-icon', '!'),
                               el('span', null, a.value));
        })));
    }
    if (!shown.length && flag(payload.incomplete_analysis)) {
        // Silence about what was not measured is not good news.
        s.appendChild(el(
            'p', 'empty',
            'No alerts were raised, but parts of the scan are missing: ' +
                missingParts(payload).join(', ') + '.'));
    } else if (!shown.length) {
        s.appendChild(
            el('p', 'all-good', 'Nothing needs your attention: your network looks healthy.'));
    }
    var actions = objects(payload.actions)
                      .map(function(a) { return text(a.action_value) || text(a.action_type); })
                      .filter(Boolean);
    if (actions.length) {
        s.appendChild(el('h3', null, 'What you can do'));
        s.appendChild(el('ol', 'actions', actions.map(function(a) { return el('li', null, a); })));
    }
    return s;
}

function speedSection(payload, record) {
    var speed = speedOf(payload);
    var q = speedQuality(speed);
    var s = section('speed', 'Speed', 'How fast data came in and went out during the test.');
    var figures =
        el('div', 'figures',
           el('div', 'figure', el('div', 'figure-label', '↓ Download'),
              el('div', 'figure-value', fixed(finalSpeed(speed, 'down'), 1) || '—',
                 el('span', 'unit', ' Mbit/s'))),
           el('div', 'figure', el('div', 'figure-label', '↑ Upload'),
              el('div', 'figure-value', fixed(finalSpeed(speed, 'up'), 1) || '—',
                 el('span', 'unit', ' Mbit/s'))),
           q ? el('div', 'figure', el('div', 'figure-label', 'Rating'), pill(q.label, q.colour)) :
               null);
    var measured = finalSpeed(speed, 'down') !== null || finalSpeed(speed, 'up') !== null;
    if (measured)
        s.appendChild(figures);
    var down = numbers(speed.network_speed_down_segments);
    var up = numbers(speed.network_speed_up_segments);
    if (!down.length && !up.length) {
        down = numbers(record.network_speed_down_segments);
        up = numbers(record.network_speed_up_segments);
    }
    var chart = speedChart(down, up);
    if (chart)
        s.appendChild(chart);
    var usage = obj(payload.router_usage_during_scan) || {};
    // A figure with its unit, or nothing (the fact is then left out).
    function rate(v, digits) { return num(v) !== null ? withUnit(v, digits, 'Mbit/s') : null; }
    append(s, facts([
               ['Wi-Fi link', rate(speed.current_negotiated_link_speed, 0)],
               ['Phone\'s fastest link', text(speed.maximum_link_supported_by_phone)],
               ['Other traffic, down', rate(usage.network_usage_down, 1)],
               ['Other traffic, up', rate(usage.network_usage_up, 1)]
           ]));
    if (!measured)
        s.appendChild(empty('The speed test gave no result.'));
    return s;
}

function loss(dropped, sent) {
    dropped = num(dropped);
    sent = num(sent);
    if (dropped === null || sent === null || sent <= 0 || dropped < 0 || dropped > sent)
        return null;
    return (100 * dropped) / sent;
}

function hostName(name, address, isRouter) {
    var shown = isRouter ? 'Your router' : text(name) || text(address) || 'Unknown host';
    return el(
        'div', 'host', el('span', 'host-name', shown),
        text(address) && text(address) !== shown ? el('span', 'addr', text(address)) : null);
}

function qualitySection(payload) {
    var s = section(
        'quality', 'Connection quality',
        'Thirty pings to each host: the time for an answer, how much it varies (jitter) and how many got lost.');
    var hosts = qualityHosts(payload);
    if (!hosts.length) {
        s.appendChild(empty('No connection quality was measured.'));
        return s;
    }
    // One row per host; a grid that is a table on a wide screen and a compact card on a phone.
    function stat(label, value) {
        return el('div', 'q-stat', el('span', 'q-k', label), el('span', 'q-v', value));
    }
    var head =
        el('div', 'q-row q-head', el('div', null, 'Host'), el('div', null, 'Average'),
           el('div', null, 'Jitter'), el('div', null, 'Loss'), el('div', null, 'Quality'),
           el('div', null, 'Pings'));
    var rows = hosts.map(function(h) {
        var colour = obj(h.connection_quality_color) || {};
        var values = numbers(h.ping_values);
        var avg = num(h.average_ping_time) !== null ? num(h.average_ping_time) : average(values);
        var lost = fixed(loss(h.packets_dropped, h.num_packets_sent), 0);
        return el(
            'div', 'q-row' + (flag(h.is_subscriber_router) ? ' row-own' : ''),
            el('div', 'q-host', hostName(h.dns_name, h.dns_ip, flag(h.is_subscriber_router))),
            stat('Average', withUnit(avg, 1, 'ms')), stat('Jitter', withUnit(h.jitter, 1, 'ms')),
            stat('Loss', lost === null ? '—' : lost + ' %'),
            el('div', 'q-pill', pill(qualityLabel(colour, h.not_measured_reason), colour.color)),
            el('div', 'q-chart',
               pingChart(values, colour.color) ||
                   el('span', 'empty', num(h.num_packets_sent) ? 'no answers' : 'not pinged'),
               values.length ? el('div', 'q-range', range(values)) : null));
    });
    s.appendChild(el('div', 'q-list', head, rows));
    return s;
}

// The scale of a small chart that has no axes.
function range(values) {
    return Math.min.apply(null, values).toFixed(1) + ' to ' +
        Math.max.apply(null, values).toFixed(1) + ' ms';
}

// One probe's time: "*" for no answer, "<1" for an answer under a millisecond.
function probeTime(v) {
    if (v === null)
        return '*';
    return v < 1 ? '<1' : String(Math.round(v));
}

// The hop's times in milliseconds (rtt_ms, null for a lost probe); older reports have only
// whole milliseconds, where 0 stands for a lost probe.
function rtts(hop) {
    var times = Array.isArray(hop.rtt_ms) ?
        hop.rtt_ms.map(function(v) { return num(v) !== null && v >= 0 ? v : null; }) :
        numbers(hop.rtt_values).map(function(v) { return v > 0 ? v : null; });
    if (!times.length)
        return '—';
    return times.map(probeTime).join(' · ') + ' ms';
}

function pathSection(payload, record) {
    var s = section(
        'path', 'Path to the Internet',
        'The routers your traffic passes on its way out, nearest first.');
    var topo = obj(payload.network_topology) || {};
    var router = routerAddress(payload, record);
    var others = list(topo.other_routers).map(text).filter(Boolean);
    var details = Object.create(null);
    objects(topo.other_routers_details).forEach(function(d) {
        if (text(d.ip))
            details[d.ip] = d;
    });
    var nat = obj(topo.double_nat_detected) || {};
    var natHops = list(nat.double_nat_hop).map(text).filter(Boolean);

    var at = natHops.length ? ' (at ' + natHops.join(' and ') + ')' : '';
    if (flag(nat.is_double_nat) && nat.nat_location === 'provider') {
        s.appendChild(
            el('div', 'banner tone-fair', el('strong', null, 'Provider NAT. '),
               'Your provider translates addresses once more behind your router' + at +
                   ' (carrier-grade NAT). Nothing at home causes it; devices at home cannot be ' +
                   'reached from the Internet.'));
    } else if (flag(nat.is_double_nat)) {
        s.appendChild(
            el('div', 'banner tone-bad', el('strong', null, 'Double NAT. '),
               'Your traffic is translated twice in your home before it reaches the Internet' +
                   at + '. Games, calls and remote access may not work well.'));
    } else if (nat.is_double_nat === false) {
        s.appendChild(el(
            'div', 'banner tone-good', 'No double NAT: one address translation, as it should be.'));
    } else if (objects(payload.traceroute).length || objects(record.traceroute).length) {
        s.appendChild(el(
            'div', 'banner tone-none',
            'Whether addresses are translated more than once is unknown: no trace reached the ' +
                'Internet.'));
    }

    append(s, facts([
               ['Your router', router],
               [
                   'Other routers',
                   others.length ? others
                                       .map(function(ip) {
                                           var d = details[ip];
                                           var extra = d ?
                                               [
                                                   num(d.asn) !== null ? 'AS' + num(d.asn) : null,
                                                   text(d.owner)
                                               ].filter(Boolean)
                                                   .join(' ') :
                                               '';
                                           return ip + (extra ? ' (' + extra + ')' : '');
                                       })
                                       .join(', ') :
                                   null
               ]
           ]));

    var traces = objects(payload.traceroute);
    if (!traces.length)
        traces = objects(record.traceroute);
    if (!traces.length) {
        s.appendChild(empty('No route was traced.'));
        return s;
    }
    var grid = el('div', 'traces');
    traces.forEach(function(t) {
        var hops = objects(t.hops);
        var box =
            el('div', 'trace',
               el('h3', null, 'To ',
                  el('span', 'addr-strong', text(t.dns_destination_ip) || 'unknown destination')));
        if (!hops.length) {
            box.appendChild(empty('No router answered.'));
        } else {
            box.appendChild(el('ol', 'hops', hops.map(function(hop, i) {
                var ip = text(hop.dns_ip);
                // The hop's own name; dns_name is the destination's, the same on every hop.
                var name = text(hop.hop_name);
                if (name && (name === 'Unknown' || name === ip))
                    name = null;
                var marks = [];
                if (ip && ip === router)
                    marks.push(tag('your router', 'router'));
                else if (ip && others.indexOf(ip) >= 0)
                    marks.push(tag('other router', 'other'));
                if (ip && natHops.indexOf(ip) >= 0 && flag(nat.is_double_nat))
                    marks.push(tag('NAT', 'nat'));
                return el(
                    'li', 'hop', el('span', 'hop-n', String(i + 1)),
                    el('div', 'hop-body',
                       el('div', 'hop-head', el('span', 'addr-strong', ip || '?'), marks),
                       name ? el('div', 'hop-name', name) : null,
                       el('div', 'hop-times', rtts(hop))));
            })));
        }
        grid.appendChild(box);
    });
    s.appendChild(grid);
    return s;
}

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

function devicesSection(payload, record) {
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

// "open", "closed" or "no answer", as the check found it. Older reports have only a flag, and
// for UDP that flag showed nothing: a UDP "connection" always succeeds.
var PORT_STATES = ['open', 'closed', 'no answer'];
function portState(p) {
    if (PORT_STATES.indexOf(p.port_state) >= 0)
        return p.port_state;
    if (text(p.port_type) === 'UDP')
        return 'not known';
    return p.port_status === true ? 'open' : 'closed';
}

function yesNo(v, yes, no) { return v === true ? yes : v === false ? no : null; }

function connectivitySection(payload) {
    var basic = obj(payload.basic_connectivity) || {};
    var summary = obj(basic.summary) || {};
    var s = section(
        'connectivity', 'Connectivity',
        'Whether the usual services answer, which doors the router opens, and name look-ups.');
    var blocks = el('div', 'columns');

    var servers = objects(basic.server_connectivity);
    var sb = el('div', 'block', el('h3', null, 'Servers'));
    var ss = obj(summary.server_connectivity);
    if (ss)
        sb.appendChild(pill(ss.status, ss.color));
    if (servers.length) {
        sb.appendChild(el('ul', 'checks', servers.map(function(v) {
            var ok = v.server_status === true;
            return el(
                'li', ok ? 'ok' : 'fail', el('span', 'mark', ok ? '✓' : '✗'),
                el('span', 'what', text(v.name) || 'unnamed server'),
                el('span', 'state', ok ? 'reachable' : 'unreachable'));
        })));
    } else {
        sb.appendChild(empty('Not checked.'));
    }
    blocks.appendChild(sb);

    var ports = objects(basic.port_checks);
    var pb = el('div', 'block', el('h3', null, 'Router ports'));
    var ps = obj(summary.port_checks);
    if (ps)
        pb.appendChild(pill(ps.status, ps.color));
    if (ports.length) {
        pb.appendChild(el('ul', 'checks', ports.map(function(p) {
            var state = portState(p);
            var open = state === 'open';
            var port = num(p.port) !== null ? String(num(p.port)) : text(p.port) || '?';
            return el(
                'li', open ? 'ok' : 'closed', el('span', 'mark', open ? '●' : '○'),
                el('span', 'what',
                   port + '/' + (text(p.port_type) || '?') +
                       (text(p.description) ? ' ' + text(p.description) : '')),
                el('span', 'state', state));
        })));
    } else {
        pb.appendChild(empty('Not checked.'));
    }
    blocks.appendChild(pb);

    var lookups = objects(basic.dns_lookup);
    var db = el('div', 'block', el('h3', null, 'Name look-ups'));
    if (lookups.length) {
        db.appendChild(el('ul', 'checks', lookups.map(function(d) {
            var ok = !!text(d.dns_ip);
            return el(
                'li', ok ? 'ok' : 'fail', el('span', 'mark', ok ? '✓' : '✗'),
                el('span', 'what', (text(d.alias) || '?') + ' → ' + (text(d.dns_ip) || 'no answer'),
                   text(d.reverse_dns) ? el('span', 'sub', 'named back ' + text(d.reverse_dns)) :
                                         null));
        })));
    } else {
        db.appendChild(empty('Not checked.'));
    }
    blocks.appendChild(db);
    s.appendChild(blocks);

    var toggles = [['Address from DHCP', yesNo(basic.ip_assigned_via_dhcp, 'yes', 'no')]];
    [['firewall', 'Firewall'], ['client_isolation', 'Client isolation'], ['multicast', 'Multicast']]
        .forEach(function(k) {
            var t = obj(basic[k[0]]);
            if (!t)
                return;
            toggles.push([
                k[1],
                el('span', null, dot(t.color),
                   [text(t.value), text(t.status)].filter(Boolean).join(': ') || '—')
            ]);
        });
    var f = facts(toggles);
    if (f)
        s.appendChild(f);
    return s;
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

function wifiSection(payload, record) {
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

function footer(view, payload) {
    var sdk = obj(payload.sdk_details) || {};
    var bits = [
        text(view.report_id) ? 'Report ' + view.report_id : null, text(sdk.app), text(sdk.platform),
        text(sdk.kestrel_sdk) ? 'SDK ' + sdk.kestrel_sdk : null
    ];
    return el('footer', 'foot', bits.filter(Boolean).join(' · '));
}

// ---- the page ------------------------------------------------------------------------------

var root = document.getElementById('report');

function show(nodes) {
    while (root.firstChild)
        root.removeChild(root.firstChild);
    append(root, nodes);
}

// What the page shows now (loading, ready, error): for people's tools and the browser test.
function state(name) { document.body.setAttribute('data-state', name); }

function message(title, detail, kind) {
    state(kind);
    document.title = title + ' · Halvane';
    show(el(
        'section', 'card message message-' + kind, el('h1', null, title), el('p', null, detail)));
}

// One part that fails to draw must not take the rest of the report with it.
function part(title, build) {
    try {
        return build();
    } catch (e) {
        if (window.console)
            window.console.error('report part "' + title + '" failed:', e);
        return el(
            'section', 'card', el('h2', null, title),
            empty('This part of the report could not be shown.'));
    }
}

function render(view) {
    var payload = obj(view.payload) || {};
    var record = obj(view.record) || {};
    var alerts = allAlerts(payload);
    document.title = 'Network report · Halvane';
    show([
        el('h1', 'title', 'Your network report'),
        part('Summary', function() { return header(view, payload, record, alerts); }),
        part('What needs attention', function() { return attention(payload, alerts); }),
        part('Speed', function() { return speedSection(payload, record); }),
        part('Responsiveness', function() { return window.halvaneResponsiveness(payload); }),
        part('Connection quality', function() { return qualitySection(payload); }),
        part('Path to the Internet', function() { return pathSection(payload, record); }),
        part('Devices', function() { return devicesSection(payload, record); }),
        part('Connectivity', function() { return connectivitySection(payload); }),
        part('Wi-Fi and router', function() { return wifiSection(payload, record); }),
        footer(view, payload)
    ]);
    drawCharts();
    state('ready');
    // How long the page took, from navigation to a drawn report (read by the browser test).
    if (window.performance && window.performance.mark)
        window.performance.mark('report-ready');
}

// "#/view-report/?verification_token=TOKEN"; a query string works too.
function tokenFromLocation() {
    var hash = window.location.hash || '';
    var q = hash.indexOf('?');
    var params = new URLSearchParams(q >= 0 ? hash.slice(q + 1) : '');
    var token = params.get('verification_token') ||
        new URLSearchParams(window.location.search).get('verification_token');
    return token && token.trim() ? token.trim() : null;
}

var loads = 0;

function load() {
    var token = tokenFromLocation();
    if (!token) {
        message(
            'No report named',
            'This link does not name a report. Open the full link the app gave you.', 'error');
        return;
    }
    // Tokens are URL-safe texts; a path segment such as ".." would name another endpoint.
    if (!/^[A-Za-z0-9._~-]{1,256}$/.test(token) || /^\.+$/.test(token)) {
        message(
            'Not a report link',
            'This link does not carry a valid report token. Open the full link the app gave you.',
            'error');
        return;
    }
    var mine = ++loads;
    state('loading');
    show(el('p', 'notice', 'Loading the report…'));
    fetch(
        'api/v1/view/' + encodeURIComponent(token),
        {headers: {Accept: 'application/json'}, cache: 'no-store'})
        .then(function(response) {
            if (response.status === 404) {
                throw {
                    shown: [
                        'Report not found',
                        'There is no report for this link. It may be mistyped, or the report may have expired.'
                    ]
                };
            }
            if (!response.ok) {
                throw {
                    shown: [
                        'The report could not be loaded',
                        'The server answered with an error (status ' + response.status +
                            '). Please try again later.'
                    ]
                };
            }
            return response.json().catch(function() {
                throw {
                    shown:
                        ['The report could not be read', 'The server\'s answer was not a report.']
                };
            });
        })
        .then(function(view) {
            if (mine !== loads)
                return;
            if (!obj(view))
                throw {
                    shown:
                        ['The report could not be read', 'The server\'s answer was not a report.']
                };
            try {
                render(view);
            } catch (e) {
                throw {
                    shown: [
                        'The report could not be shown',
                        'Something in this report could not be drawn.'
                    ]
                };
            }
        })
        .catch(function(e) {
            if (mine !== loads)
                return;
            if (e && e.shown) {
                message(e.shown[0], e.shown[1], 'error');
            } else {
                // fetch itself failed: no answer at all.
                message(
                    'The report could not be loaded',
                    'The server did not answer. Check your connection and try again.', 'error');
            }
        });
}

window.addEventListener('hashchange', load);
load();
})();
