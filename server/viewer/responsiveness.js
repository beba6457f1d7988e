// The report's "Responsiveness" part: latency when idle and while downloading and uploading,
// the bufferbloat grade, and the router's latency at the same times with where the queue is,
// from the payload's "responsiveness" object.
import {el, num, text} from './helpers.js';

function ms(v) {
    v = num(v);
    return v === null ? null : v.toFixed(1) + ' ms';
}

// A+ and A keep calls smooth, B is noticeable, C and worse make them stutter.
function gradeTone(grade) {
    if (grade === 'A+' || grade === 'A')
        return 'good';
    if (grade === 'B')
        return 'fair';
    return text(grade) ? 'bad' : 'none';
}

function figure(label, median, p90) {
    var value = el('div', 'figure-value', ms(median) || '—');
    var f = el('div', 'figure');
    f.appendChild(el('div', 'figure-label', label));
    f.appendChild(value);
    if (ms(p90))
        f.appendChild(el('div', 'figure-note', '90 % under ' + ms(p90)));
    return f;
}

// The router's round trip beside the server's: a queue at home slows both.
function router(r) {
    var part = el('div', 'router-latency');
    part.appendChild(el('h3', null, 'Your router'));
    if (num(r.gateway_latency_idle_ms) === null &&
        num(r.gateway_latency_download_median_ms) === null &&
        num(r.gateway_latency_upload_median_ms) === null) {
        part.appendChild(el('p', 'empty', 'The router\'s latency was not measured.'));
        return part;
    }
    var figures = el('div', 'figures');
    figures.appendChild(figure('Idle', r.gateway_latency_idle_ms, null));
    figures.appendChild(figure('↓ During download', r.gateway_latency_download_median_ms, null));
    figures.appendChild(figure('↑ During upload', r.gateway_latency_upload_median_ms, null));
    part.appendChild(figures);
    var where = text(r.bufferbloat_location);
    if (where === 'home network')
        part.appendChild(el('p', 'note',
                            'The queue is in the home network: the router answered slowly too.'));
    else if (where)
        part.appendChild(el('p', 'note',
                            'The queue is beyond the home network: the router kept answering ' +
                                'quickly.'));
    return part;
}

export function responsivenessSection(payload) {
    var r = payload && typeof payload.responsiveness === 'object' && payload.responsiveness;
    var s = el('section', 'card');
    s.id = 'responsiveness';
    s.appendChild(el('h2', null, 'Responsiveness'));
    s.appendChild(el('p', 'subtitle',
                     'How much slower the connection answers while it is busy (bufferbloat).'));
    if (!r || num(r.latency_idle_ms) === null) {
        s.appendChild(el('p', 'empty', 'Latency under load was not measured.'));
        return s;
    }
    var figures = el('div', 'figures');
    figures.appendChild(figure('Idle', r.latency_idle_ms, null));
    figures.appendChild(
        figure('↓ During download', r.latency_download_median_ms, r.latency_download_p90_ms));
    figures.appendChild(
        figure('↑ During upload', r.latency_upload_median_ms, r.latency_upload_p90_ms));
    var grade = text(r.bufferbloat_grade);
    var g = el('div', 'figure');
    g.appendChild(el('div', 'figure-label', 'Grade'));
    g.appendChild(el('span', 'pill tone-' + gradeTone(grade), grade || '—'));
    figures.appendChild(g);
    s.appendChild(figures);
    if (num(r.latency_increase_ms) !== null) {
        var during = r.worse_direction === 'upload' ? 'uploading' : 'downloading';
        s.appendChild(el('p', 'note',
                         'Worst while ' + during + ': ' + ms(r.latency_increase_ms) +
                             ' above idle.'));
    }
    s.appendChild(router(r));
    return s;
}
