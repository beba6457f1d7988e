// "Connection quality": the pings to each host, with their times, jitter, loss and a small chart.

import {average, chartBox, chartsAvailable, el, empty, fixed, flag, lineChart, loss, num, numbers,
        obj, pill, qualityHosts, qualityLabel, requestDraw, section, text, tone,
        withUnit} from './helpers.js';

var CHART_COLOURS = {good: '#1f9d55', fair: '#e8890c', bad: '#d64545', none: '#8792a2'};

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

function hostName(name, address, isRouter) {
    var shown = isRouter ? 'Your router' : text(name) || text(address) || 'Unknown host';
    return el(
        'div', 'host', el('span', 'host-name', shown),
        text(address) && text(address) !== shown ? el('span', 'addr', text(address)) : null);
}

export function qualitySection(payload) {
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
